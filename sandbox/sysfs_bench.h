// The sysfs test bench.
//
// Puts the calling process into a private mount namespace, mounts a tmpfs
// over /sys/class and serves the LED attribute files and the battery status
// file at their real paths through a FUSE file system run by a child process.
// Every open, write, read and release that reaches an attribute is recorded in
// order in a journal shared with the child: one write call is one store, with
// its exact bytes, the monotonic time it arrived and the calling thread.
// Attributes can be made missing, made to fail their open or write with a
// chosen errno, or to accept fewer bytes than written; the battery status text
// can be changed at any moment.
//
// Root gets the mount namespace directly; any other user gets it through a
// user namespace of its own (private_mounts.h), given a /dev/fuse it may open.
// The journal is the same either way.
//
// With DREVIN_BENCH=board in the environment the bench is instead the
// kernel's own LED and power-supply nodes at the real paths, as the board
// stand-in (platform/board) serves and records them: no mount namespace and
// no FUSE, in a machine whose kernel has the board loaded. The kernel shows
// the bench its stores and shows only: no open or release events, no
// missing files, no open errors, and only the status texts the
// power-supply class knows (board_bench.cpp says what each call does there).
//
// bench::start_in_process() keeps the files in this process instead, for a
// program that needs no kernel in its loop (the fuzz target): open, read,
// write and close, exported from the executable that links the
// in_process_bench library, serve the attributes' real paths from memory
// and journal the same events, with the same faults (in_process_bench.h).
#ifndef DREVIN_SANDBOX_SYSFS_BENCH_H
#define DREVIN_SANDBOX_SYSFS_BENCH_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

namespace detail {
class bench_backend;
}

enum class attr : int {
  amber_brightness,
  amber_blink,
  green_brightness,
  green_blink,
  button_brightness,
  button_blink,
  lcd_brightness,
  lcd_blink,
  battery_status,
};
constexpr int attr_count = 9;

// The real path of an attribute, e.g. "/sys/class/leds/amber/brightness".
const char* attr_path(attr a);
// A short name for reports, e.g. "amber/brightness".
const char* attr_name(attr a);
// The attribute at a real path; false for any other path.
bool attr_from_path(std::string_view path, attr* out);

enum class op : uint8_t { open, write, read, release };
const char* op_name(op o);

struct event {
  uint64_t seq = 0;      // 0, 1, 2, ... in arrival order
  op what = op::open;
  attr which = attr::amber_brightness;
  int64_t mono_ns = 0;   // CLOCK_MONOTONIC when the request reached the bench,
                         // or the time given to stamp_with()
  pid_t tid = 0;         // the calling thread; 0 for release, which the
                         // kernel sends on its own after the last close
  int result = 0;        // open: 0 or -errno; write: bytes accepted or -errno;
                         // read: bytes returned or -errno; release: 0
  std::string bytes;     // write: the exact bytes received; read: the bytes
                         // returned (the first 64 of either)
};

struct fault {
  enum kind : uint8_t {
    none,
    missing,      // the file does not exist (lookup fails with ENOENT)
    open_error,   // open fails with `err`
    write_error,  // write fails with `err`
    read_error,   // read fails with `err`
    short_write,  // write accepts only `accept` bytes
  };
  kind what = none;
  int err = 0;
  uint32_t accept = 0;
};

class bench {
 public:
  // Where the attribute files come from: the bench's FUSE server, or the
  // kernel's nodes recorded by the board (DREVIN_BENCH=board), or this
  // process's own calls (start_in_process).
  enum class kind { fuse, board, in_process };

  // Builds the bench for this process. Must be called while the process has a
  // single thread (a mount namespace is per thread until threads are created,
  // and the kernel makes a user namespace only for a single thread).
  // On failure returns null and sets `why` to one clear sentence: what is
  // missing and how to get it.
  static std::unique_ptr<bench> start(std::string* why);
  // The same with a journal of `journal_capacity` events (at least 1) instead
  // of 1<<20; lets tests reach the full-journal case.
  static std::unique_ptr<bench> start(std::string* why, size_t journal_capacity);
  // The bench in this process's own calls, whatever DREVIN_BENCH says;
  // defined only in the in_process_bench library (in_process_bench.h).
  static std::unique_ptr<bench> start_in_process(std::string* why);
  static std::unique_ptr<bench> start_in_process(std::string* why, size_t journal_capacity);
  ~bench();
  kind what() const;
  bench(const bench&) = delete;
  bench& operator=(const bench&) = delete;

  // Number of events recorded so far; events are never removed. Once the
  // journal is full, further events are not recorded (size() stops growing)
  // and are counted by dropped() instead; faults and values still apply.
  size_t size() const;
  uint64_t dropped() const;
  // Events from index `from` on (all of them by default).
  std::vector<event> events(size_t from = 0) const;
  // Only the write events from index `from` on.
  std::vector<event> writes(size_t from = 0) const;
  // Waits until `pred(events)` holds for the events from `from` on, or the
  // timeout passes; returns whether it held.
  bool wait_until(const std::function<bool(const std::vector<event>&)>& pred,
                  std::chrono::milliseconds timeout, size_t from = 0) const;
  // Stamps the events that arrive from now on with `ns` instead of the
  // monotonic clock; a negative value goes back to it. A virtual clock calls
  // this before any thread runs at a new time.
  void stamp_with(int64_t ns);
  // Opens whose release has not been seen yet. The kernel sends the release
  // after close(2) has returned, so poll for it (or wait_until a release).
  // -1 on the board, which never sees an open.
  int open_files() const;

  // What the attribute holds now: the bytes of the last accepted write (an LED
  // attribute starts as "0\n"), or the status text. A short write keeps the
  // accepted prefix; one that accepted nothing leaves the value as it was.
  std::string value(attr a) const;

  // The battery status text returned by reads from now on (at most 64 bytes;
  // it starts as "Discharging\n"). Only the bench changes it: opening the
  // status for writing fails with EACCES.
  void set_status(std::string_view text);
  // Applies to requests from now on; files already open keep working unless
  // the fault is about their reads or writes. `missing` returns once the
  // kernel has dropped the cached name, so each later open attempt is
  // exactly one open event with -ENOENT (a stat(2) of it is recorded as one
  // too). An `err` of 0 means EIO.
  void set_fault(attr a, fault f);
  void clear_faults();

 private:
  explicit bench(std::unique_ptr<detail::bench_backend> p);
  std::unique_ptr<detail::bench_backend> p_;
};

}  // namespace sandbox

#endif
