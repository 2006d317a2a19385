// The bench on a real kernel: the LED and power-supply nodes at their real
// paths are the kernel's own, served by the board stand-in
// (platform/board/drevin_board.c), which records every store and show in a
// session of this process (and of the processes it starts). Nothing is
// mounted. What the kernel cannot do, this bench refuses loudly rather than
// pretend: a test that asks for it belongs on the FUSE bench.
#include <fcntl.h>
#include <linux/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench_backend.h"
#include "drevin_board_record.h"

namespace sandbox::detail {
namespace {

constexpr const char* session_path = "/sys/kernel/debug/drevin-board/session";
constexpr const char* initial_status = "Discharging\n";

static_assert(sizeof(drevin_board_record) == 104, "the board's record layout");
static_assert(static_cast<int>(attr::battery_status) == DREVIN_BATTERY_STATUS &&
                  static_cast<int>(attr::lcd_blink) == DREVIN_LCD_BLINK &&
                  attr_count == DREVIN_ATTR_COUNT,
              "the board numbers the attributes as the bench does");

[[noreturn]] void refuse(const std::string& what) {
  std::fprintf(stderr, "board bench: %s; such a case belongs on the FUSE bench\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

class board_backend final : public bench_backend {
 public:
  explicit board_backend(int fd) : fd_(fd) {}
  ~board_backend() override { close(fd_); }

  bench::kind what() const override { return bench::kind::board; }

  size_t size() const override {
    std::lock_guard<std::mutex> lock(mu_);
    read_new();
    return seen_.size();
  }

  // Records beyond the board's 65,536 a session are not kept, and not counted.
  uint64_t dropped() const override { return 0; }

  void append(size_t from, size_t to, bool writes_only, std::vector<event>* out) const override {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = from; i < to && i < seen_.size(); ++i) {
      const drevin_board_record& r = seen_[i];
      if (writes_only && r.op != DREVIN_OP_STORE) continue;
      event e;
      e.seq = i;
      e.what = r.op == DREVIN_OP_STORE ? op::write : op::read;
      e.which = static_cast<attr>(r.attr);
      e.mono_ns = r.stamp_ns >= 0 ? r.stamp_ns : r.mono_ns;
      e.tid = r.tid;
      e.result = r.result;
      e.bytes.assign(r.bytes, std::min<size_t>(r.len, DREVIN_RECORD_BYTES));
      out->push_back(std::move(e));
    }
  }

  void stamp_with(int64_t ns) override { command("stamp " + std::to_string(ns < 0 ? -1 : ns)); }

  // The kernel tells the driver nothing of opens and closes.
  int open_files() const override { return -1; }

  // The bytes of the last store the attribute took (a short store: those it
  // took), as the FUSE bench keeps them; "0\n" before any.
  std::string value(attr a) const override {
    if (a == attr::battery_status) {
      std::lock_guard<std::mutex> lock(mu_);
      return status_;
    }
    std::lock_guard<std::mutex> lock(mu_);
    read_new();
    for (size_t i = seen_.size(); i-- > 0;) {
      const drevin_board_record& r = seen_[i];
      if (r.attr == static_cast<int>(a) && r.op == DREVIN_OP_STORE && r.result > 0) {
        return std::string(r.bytes, std::min<size_t>(static_cast<size_t>(r.result), DREVIN_RECORD_BYTES));
      }
    }
    return "0\n";
  }

  // Only the texts the power-supply class shows: "Full\n", "Charging\n" ...
  void set_status(std::string_view text) override {
    std::string name(text);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (!command("status " + name, false)) {
      refuse("the kernel's power-supply class shows no status \"" + std::string(text) +
             "\" (the board takes Charging, Discharging, Full, Not charging and Unknown)");
    }
    std::lock_guard<std::mutex> lock(mu_);
    status_ = std::string(text);
  }

  void set_fault(attr a, fault f) override {
    const std::string n = std::to_string(static_cast<int>(a));
    const std::string err = std::to_string(f.err != 0 ? f.err : EIO);
    command("fault " + n + " store 0");
    command("fault " + n + " show 0");
    command("short " + n + " -1");
    switch (f.what) {
      case fault::none: break;
      case fault::write_error: command("fault " + n + " store " + err); break;
      case fault::read_error: command("fault " + n + " show " + err); break;
      case fault::short_write: command("short " + n + " " + std::to_string(f.accept)); break;
      case fault::missing:
      case fault::open_error:
        refuse(std::string("the kernel opens ") + attr_path(a) +
               " without asking the driver, so the board can neither hide it nor fail its open");
    }
  }

  void clear_faults() override { command("clear"); }

 private:
  // Sends one command to the session; false if the board refused it.
  bool command(const std::string& line, bool must = true) {
    const ssize_t n = write(fd_, line.data(), line.size());
    if (n == static_cast<ssize_t>(line.size())) return true;
    if (must) refuse("the board refused \"" + line + "\": " + std::strerror(errno));
    return false;
  }

  // Copies the records the board added since the last call. Caller holds mu_.
  void read_new() const {
    drevin_board_record batch[64];
    for (;;) {
      const off_t at = static_cast<off_t>(seen_.size() * sizeof(drevin_board_record));
      const ssize_t got = pread(fd_, batch, sizeof batch, at);
      if (got <= 0) return;
      const size_t n = static_cast<size_t>(got) / sizeof(drevin_board_record);
      seen_.insert(seen_.end(), batch, batch + n);
      if (n < sizeof batch / sizeof batch[0]) return;
    }
  }

  const int fd_;
  mutable std::mutex mu_;
  mutable std::vector<drevin_board_record> seen_;
  std::string status_ = initial_status;
};

}  // namespace

std::unique_ptr<bench_backend> start_board_backend(std::string* why) {
  const int fd = open(session_path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("DREVIN_BENCH=board, but the board's session file ") + session_path +
           " cannot be opened (" + std::strerror(errno) +
           "): run in a machine with the board stand-in loaded and debugfs mounted "
           "(scripts/arm_machine.sh)";
    return nullptr;
  }
  return std::make_unique<board_backend>(fd);
}

}  // namespace sandbox::detail
