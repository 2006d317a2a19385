// Runs one driver scenario under strace and gathers what was seen: the
// syscall trace and the module's log records from the driver's stderr.
#ifndef DREVIN_INDEPENDENT_SCENARIO_RUN_H
#define DREVIN_INDEPENDENT_SCENARIO_RUN_H

#include <string>
#include <vector>

#include "syscall_trace.h"

namespace independent {

// One record of liblog's host logger on stderr:
// "<tag> <priority letter> <MM-DD> <HH:MM:SS> <pid> <tid> <message>\n".
// A line feed inside the message continues the record on the next line.
struct log_record {
  std::string tag;
  char priority = '?';
  int pid = 0;
  int tid = 0;
  std::string message;  // with the message's own line feeds, without the logger's
};

std::vector<log_record> parse_host_log(const std::string& stderr_text);

struct scenario_run {
  std::string folder;       // trace, stdout and stderr stay here for reading
  int exit_status = -1;     // strace's, which is the driver's
  std::string stderr_text;
  syscall_trace trace;
  std::vector<log_record> log;
};

// Empty `why` on success; otherwise the run could not be made at all.
scenario_run run_scenario(const std::string& name, std::string& why);

}  // namespace independent

#endif
