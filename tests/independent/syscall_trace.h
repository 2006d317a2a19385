// Reads the output of `strace -f -ttt -xx -o FILE`: the kernel's view of
// every traced call of a process and all its threads, one event per call.
#ifndef DREVIN_INDEPENDENT_SYSCALL_TRACE_H
#define DREVIN_INDEPENDENT_SYSCALL_TRACE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace independent {

enum class call_kind {
  open,           // openat
  read,
  write,
  close,
  thread_clone,   // clone/clone3 with CLONE_THREAD: result is the new tid
  process_clone,  // clone without CLONE_THREAD (fork): result is the new pid
  sleep,          // nanosleep/clock_nanosleep
  exit,           // "+++ exited with N +++" (result N) or "+++ killed by" (-1)
  other,
};

struct syscall_event {
  int64_t us = 0;       // strace's -ttt stamp at the call's entry, microseconds
  int tid = 0;
  call_kind kind = call_kind::other;
  std::string name;     // the call's name as strace prints it
  int fd = -1;          // read/write/close
  std::string path;     // open: the path; read/write/close: what this thread opened the fd as
  std::string flags;    // open: the open flags as printed, e.g. "O_RDWR"
  std::string data;     // write: the bytes written; read: the bytes read
  int64_t count = -1;   // read/write: the byte count the call asked for
  int64_t result = 0;   // the return value; -1 for errors and "?"
  int64_t sleep_ns = 0; // sleep: the requested duration
};

// One line the driver wrote to its stdout: "@<monotonic ns> <label>".
struct marker {
  int64_t us = 0;       // when the write was made, on the trace's clock
  std::string label;
};

class syscall_trace {
 public:
  // Lines that could not be read are kept in `problems`, not dropped silently.
  static syscall_trace parse(const std::string& text);

  std::vector<syscall_event> events;  // in the order strace saw the calls start
  std::vector<marker> markers;
  std::vector<std::string> problems;
  int driver_tid = 0;                 // the thread that wrote the markers

  // Time of the nth marker whose label starts with `prefix`; -1 if none.
  int64_t marker_us(const std::string& prefix, int nth = 0) const;

  std::vector<syscall_event> select(const std::function<bool(const syscall_event&)>& keep) const;
};

// Bytes shown with escapes, for failure messages.
std::string printable(const std::string& bytes);

}  // namespace independent

#endif
