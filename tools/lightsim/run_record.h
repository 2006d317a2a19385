// Everything a run produced, in the bench's monotonic time: the steps as they
// were applied, the bench's journal and the module's log lines.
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
  int64_t mono_ns = 0;  // just before the call
  int result = 0;       // set_light's return; 0 for a status change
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
  pid_t caller_tid = 0;  // the thread that made every set_light call
  std::string initial_status;
  std::vector<applied_step> applied;
  std::vector<sandbox::event> events;  // the whole journal, in order
  std::vector<log_entry> log;
  bool interrupted = false;

  double seconds(int64_t mono_ns) const { return static_cast<double>(mono_ns - start_ns) / 1e9; }
};

// The integer an attribute write carried ("30\n" -> 30); false if none.
bool written_value(const std::string& bytes, int* out);

// A status text or log message without its trailing line feeds.
std::string without_line_feed(std::string s);

}  // namespace lightsim

#endif
