// The in-process bench (in_process_bench.h): the attribute files' values,
// faults and journal in this process's memory, served to the exported calls
// of in_process_calls.cpp. Its answers follow the FUSE server's
// (bench_server.cpp) call by call.
#include "in_process_bench.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "bench_backend.h"

namespace sandbox::detail {
namespace {

// Bytes kept per journal event and per value, as the FUSE bench keeps them.
constexpr size_t max_bytes = 64;
// Descriptors at or above this are never handed out (the table is flat).
constexpr int max_fds = 4096;
constexpr size_t default_capacity = size_t{1} << 16;

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int errno_of(const fault& f) { return f.err > 0 ? f.err : EIO; }

class in_process_backend;
std::atomic<in_process_backend*> active{nullptr};

class in_process_backend final : public bench_backend {
 public:
  explicit in_process_backend(size_t capacity) : ring_(capacity) {
    for (std::string& v : values_) {
      v.reserve(max_bytes);  // never grown later: see set_status
      v = "0\n";
    }
    values_[static_cast<size_t>(attr::battery_status)] = "Discharging\n";
  }

  ~in_process_backend() override {
    active.store(nullptr);
    // Descriptors still open stay open on /dev/null and journal nothing.
  }

  bench::kind what() const override { return bench::kind::in_process; }

  size_t size() const override {
    const std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

  // Nothing is dropped: the oldest events are forgotten instead.
  uint64_t dropped() const override { return 0; }

  void append(size_t from, size_t to, bool writes_only, std::vector<event>* out) const override {
    const std::lock_guard<std::mutex> lock(mu_);
    to = std::min(to, count_);
    if (from < to && count_ - from > ring_.size()) {
      std::fprintf(stderr,
                   "in-process bench: event %zu was asked for, but only the latest %zu of %zu "
                   "are kept\n",
                   from, ring_.size(), count_);
      std::abort();
    }
    for (size_t i = from; i < to; ++i) {
      const slot& s = ring_[i % ring_.size()];
      if (writes_only && s.what != op::write) continue;
      event e;
      e.seq = i;
      e.what = s.what;
      e.which = s.which;
      e.mono_ns = s.mono_ns;
      e.tid = s.tid;
      e.result = s.result;
      e.bytes.assign(s.bytes, s.len);
      out->push_back(std::move(e));
    }
  }

  void stamp_with(int64_t ns) override { stamp_ns_.store(ns < 0 ? -1 : ns); }

  int open_files() const override {
    const std::lock_guard<std::mutex> lock(mu_);
    return open_files_;
  }

  std::string value(attr a) const override {
    const std::lock_guard<std::mutex> lock(mu_);
    return values_[static_cast<size_t>(a)];
  }

  void set_status(std::string_view text) override {
    const std::lock_guard<std::mutex> lock(mu_);
    // In place: the value's buffer is kept, so that a fuzz input's status
    // allocates nothing it does not free (libFuzzer would suspect a leak).
    values_[static_cast<size_t>(attr::battery_status)].assign(text.substr(0, max_bytes));
  }

  void set_fault(attr a, fault f) override {
    const std::lock_guard<std::mutex> lock(mu_);
    faults_[static_cast<size_t>(a)] = f;
  }

  void clear_faults() override {
    const std::lock_guard<std::mutex> lock(mu_);
    faults_ = {};
  }

  // The calls, as bench_server.cpp answers them.

  int open(attr a, int flags) {
    const fault f = fault_of(a);
    int err = 0;
    if (f.what == fault::missing) {
      err = ENOENT;
    } else if (f.what == fault::open_error) {
      err = errno_of(f);
    } else if (a == attr::battery_status && (flags & O_ACCMODE) != O_RDONLY) {
      err = EACCES;  // the status is changed through set_status only
    }
    if (err == 0) {
      // A real descriptor, so that its number is this process's own.
      const int fd = ::open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
      if (fd < 0) return -1;  // the real open's errno, and nothing journalled
      if (fd >= max_fds) {
        ::close(fd);
        errno = EMFILE;
        return -1;
      }
      const std::lock_guard<std::mutex> lock(mu_);
      files_[static_cast<size_t>(fd)] = {a, flags & O_ACCMODE, 0};
      served_[static_cast<size_t>(fd)].store(true);
      ++open_files_;
      record(op::open, a, 0, {});
      return fd;
    }
    const std::lock_guard<std::mutex> lock(mu_);
    record(op::open, a, -err, {});
    errno = err;
    return -1;
  }

  bool serves(int fd) const {
    return fd >= 0 && fd < max_fds && served_[static_cast<size_t>(fd)].load();
  }

  ssize_t write(int fd, const char* buf, size_t count) {
    const std::lock_guard<std::mutex> lock(mu_);
    if (!served_[static_cast<size_t>(fd)].load()) return fail(EBADF);  // closed meanwhile
    const open_file& file = files_[static_cast<size_t>(fd)];
    if (file.mode == O_RDONLY) return fail(EBADF);  // the kernel's answer; no request
    if (count == 0) return 0;
    const std::string_view bytes(buf, count);
    const fault& f = faults_[static_cast<size_t>(file.which)];
    if (f.what == fault::write_error) {
      record(op::write, file.which, -errno_of(f), bytes);
      return fail(errno_of(f));
    }
    const size_t accepted = f.what == fault::short_write ? std::min<size_t>(count, f.accept) : count;
    // Like sysfs, a write replaces the whole value; one that took nothing keeps it.
    if (accepted > 0) values_[static_cast<size_t>(file.which)].assign(bytes.substr(0, std::min(accepted, max_bytes)));
    record(op::write, file.which, static_cast<int>(accepted), bytes);
    return static_cast<ssize_t>(accepted);
  }

  ssize_t read(int fd, char* buf, size_t count) {
    const std::lock_guard<std::mutex> lock(mu_);
    if (!served_[static_cast<size_t>(fd)].load()) return fail(EBADF);
    open_file& file = files_[static_cast<size_t>(fd)];
    if (file.mode == O_WRONLY) return fail(EBADF);
    if (count == 0) return 0;
    const fault& f = faults_[static_cast<size_t>(file.which)];
    if (f.what == fault::read_error) {
      record(op::read, file.which, -errno_of(f), {});
      return fail(errno_of(f));
    }
    const std::string& v = values_[static_cast<size_t>(file.which)];
    const size_t from = std::min(file.offset, v.size());
    const size_t n = std::min(count, v.size() - from);
    std::memcpy(buf, v.data() + from, n);
    file.offset += n;
    record(op::read, file.which, static_cast<int>(n), std::string_view(v).substr(from, n));
    return static_cast<ssize_t>(n);
  }

  void release(int fd) {
    const std::lock_guard<std::mutex> lock(mu_);
    if (!served_[static_cast<size_t>(fd)].exchange(false)) return;
    --open_files_;
    record(op::release, files_[static_cast<size_t>(fd)].which, 0, {});
  }

 private:
  struct open_file {
    attr which = attr::amber_brightness;
    int mode = O_RDONLY;
    size_t offset = 0;
  };

  static ssize_t fail(int err) {
    errno = err;
    return -1;
  }

  fault fault_of(attr a) const {
    const std::lock_guard<std::mutex> lock(mu_);
    return faults_[static_cast<size_t>(a)];
  }

  // One journal entry, of fixed size: recording allocates nothing.
  struct slot {
    int64_t mono_ns = 0;
    pid_t tid = 0;
    int result = 0;
    op what = op::open;
    attr which = attr::amber_brightness;
    uint8_t len = 0;
    char bytes[max_bytes] = {};
  };

  // Caller holds mu_. A release is the kernel's, from no thread, as under FUSE.
  void record(op what, attr which, int result, std::string_view bytes) {
    const int64_t stamp = stamp_ns_.load();
    slot& s = ring_[count_ % ring_.size()];
    s.what = what;
    s.which = which;
    s.mono_ns = stamp >= 0 ? stamp : monotonic_ns();
    s.tid = what == op::release ? 0 : gettid();
    s.result = result;
    s.len = static_cast<uint8_t>(std::min(bytes.size(), max_bytes));
    if (s.len > 0) std::memcpy(s.bytes, bytes.data(), s.len);
    ++count_;
  }

  mutable std::mutex mu_;
  std::vector<slot> ring_;
  size_t count_ = 0;
  int open_files_ = 0;
  std::atomic<int64_t> stamp_ns_{-1};
  std::array<std::string, attr_count> values_;
  std::array<fault, attr_count> faults_{};
  std::array<open_file, max_fds> files_{};
  std::array<std::atomic<bool>, max_fds> served_{};
};

// Whether the calls a loaded module makes bind to in_process_calls.cpp's:
// each must be defined in the object that holds this code, the executable.
std::string unexported_call() {
  Dl_info here{};
  if (dladdr(reinterpret_cast<const void*>(&unexported_call), &here) == 0) return "dladdr";
  for (const char* name : {"open", "read", "write", "close"}) {
    Dl_info there{};
    void* found = dlsym(RTLD_DEFAULT, name);
    if (found == nullptr || dladdr(found, &there) == 0 || there.dli_fbase != here.dli_fbase) return name;
  }
  return {};
}

}  // namespace

namespace in_process {

bool open(const char* path, int flags, int* result) {
  in_process_backend* b = active.load();
  attr a{};
  if (b == nullptr || path == nullptr || !attr_from_path(path, &a)) return false;
  *result = b->open(a, flags);
  return true;
}

bool read(int fd, void* buf, size_t count, ssize_t* result) {
  in_process_backend* b = active.load();
  if (b == nullptr || !b->serves(fd)) return false;
  *result = b->read(fd, static_cast<char*>(buf), count);
  return true;
}

bool write(int fd, const void* buf, size_t count, ssize_t* result) {
  in_process_backend* b = active.load();
  if (b == nullptr || !b->serves(fd)) return false;
  *result = b->write(fd, static_cast<const char*>(buf), count);
  return true;
}

void close(int fd) {
  in_process_backend* b = active.load();
  if (b != nullptr && b->serves(fd)) b->release(fd);
}

}  // namespace in_process
}  // namespace sandbox::detail

namespace sandbox {

std::unique_ptr<bench> bench::start_in_process(std::string* why) {
  return start_in_process(why, detail::default_capacity);
}

std::unique_ptr<bench> bench::start_in_process(std::string* why, size_t journal_capacity) {
  std::string dummy;
  std::string& reason = why ? *why : dummy;
  if (journal_capacity == 0) {
    reason = "the journal capacity must be at least 1";
    return nullptr;
  }
  const std::string missing = detail::unexported_call();
  if (!missing.empty()) {
    reason = "this executable does not export its own " + missing +
             ", so a loaded module's calls would reach the real files: link the "
             "in_process_bench library, whose link options export them";
    return nullptr;
  }
  if (!detail::claim_bench(&reason)) return nullptr;
  auto backend = std::make_unique<detail::in_process_backend>(journal_capacity);
  detail::active.store(backend.get());
  return std::unique_ptr<bench>(new bench(std::move(backend)));
}

}  // namespace sandbox
