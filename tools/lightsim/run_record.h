// Everything a run produced, on the clock it played on: the steps as they
// were applied, the module's threads as they were created, the bench's
// journal and the module's log lines. At x1 that clock is the monotonic
// one; faster, it is the virtual clock, so every time here is scenario time.
#ifndef DREVIN_LIGHTSIM_RUN_RECORD_H
#define DREVIN_LIGHTSIM_RUN_RECORD_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sysfs_bench.h"

namespace lightsim {

struct applied_step {
  size_t index = 0;     // into scenario::steps
  int64_t due_ns = 0;   // its scenario time on the same clock
  int64_t mono_ns = 0;  // just before the call
  int result = 0;       // set_light's return; 0 for a status change
};

// A thread the module created, running one of its two thread bodies.
struct started_thread {
  enum class kind { watcher, alternator };
  kind what = kind::watcher;
  pid_t tid = 0;
  pid_t creator = 0;
  int64_t at_ns = 0;  // when its creation was asked for
};

struct log_entry {
  int64_t mono_ns = 0;
  int priority = 0;
  std::string tag;
  std::string message;  // as logged, a trailing line feed included
  pid_t tid = 0;
};

struct run_record {
  int64_t start_ns = 0;  // scenario time 0
  int64_t end_ns = 0;    // when playing stopped
  int64_t start_wall_ns = 0;  // CLOCK_REALTIME at scenario time 0, for log dates
  pid_t pid = 0;         // the process hosting the module
  pid_t caller_tid = 0;  // the thread that made every set_light call
  int speed = 1;         // play_speed.h: 1 real time, N paced, 0 unpaced
  uint64_t seed = 0;     // the virtual clock's (speeds other than 1)
  double real_seconds = 0;  // how long the play took in real time
  std::string initial_status;
  std::vector<applied_step> applied;
  std::vector<started_thread> threads;  // in the order they were created
  std::vector<sandbox::event> events;  // the whole journal, in order
  std::vector<log_entry> log;
  bool interrupted = false;

  double seconds(int64_t mono_ns) const { return static_cast<double>(mono_ns - start_ns) / 1e9; }
  // Whole microseconds since scenario time 0, rounded to the nearest: the
  // one time base of the journal and the trace, so that they agree exactly.
  int64_t micros(int64_t mono_ns) const;
};

// Microseconds as seconds with six decimals: 2500123 -> "2.500123".
std::string micros_text(int64_t us);

// The most any applied step ran behind its scenario time, in ns; 0 when
// none ran late.
int64_t latest_step_lag_ns(const run_record& rec);

// The integer an attribute write carried ("30\n" -> 30); false if none.
bool written_value(const std::string& bytes, int* out);

// A status text or log message without its trailing line feeds.
std::string without_line_feed(std::string s);

}  // namespace lightsim

#endif
