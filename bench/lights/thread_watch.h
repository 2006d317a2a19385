// The module's thread creations and the process's threads and memory, as the
// storm benchmark watches them. This binary defines pthread_create on top of
// the C library's own, and the module, loaded later, binds to it.
#ifndef DREVIN_BENCH_LIGHTS_THREAD_WATCH_H
#define DREVIN_BENCH_LIGHTS_THREAD_WATCH_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace lightsbench {

// The module's two thread bodies: only their creations are counted, timed
// and, past the cap, refused.
void watch_module_bodies(void* (*first)(void*), void* (*second)(void*));

struct creation_counts {
  long made = 0;
  long refused = 0;        // failed with EAGAIN while the cap was reached
  int64_t total_ns = 0;    // time spent inside the C library's pthread_create
  int64_t longest_ns = 0;
};
creation_counts creations();

struct process_status {
  int threads = 0;
  long vm_size_kb = 0;  // address space reserved
  long vm_rss_kb = 0;   // resident
};
process_status read_process_status();

// Waits until the process has at most `n` threads.
bool wait_for_threads(int n, std::chrono::milliseconds timeout);

// Samples /proc/self/status every millisecond from construction to stop():
// the most threads beyond those at construction and `own` more of the
// caller's, and the growth of the address space and resident memory at that
// moment. Past `cap` module threads it refuses further creations, so that
// a flood cannot take every process id of the machine.
class peak_watch {
 public:
  struct peak {
    int threads = 0;
    long vm_size_kb = 0;
    long vm_rss_kb = 0;
    bool capped = false;
    int64_t capped_after_ms = -1;  // from construction to the cap, if reached
  };
  peak_watch(int own, int cap);
  ~peak_watch();
  peak_watch(const peak_watch&) = delete;
  peak_watch& operator=(const peak_watch&) = delete;
  peak stop();

 private:
  process_status base_;
  int own_;
  int cap_;
  peak peak_;
  std::atomic<bool> watching_{true};
  std::thread sampler_;
};

}  // namespace lightsbench

#endif
