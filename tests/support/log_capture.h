// Captures what the code under test writes to the Android log, through the
// log library's own logger hook.
#ifndef DREVIN_TESTS_LOG_CAPTURE_H
#define DREVIN_TESTS_LOG_CAPTURE_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct log_line {
  int priority = 0;
  std::string tag;
  std::string message;
  pid_t tid = 0;
  int64_t mono_ns = 0;  // the virtual clock's time while it is on
};

// Installs the capturing logger for the rest of the process (idempotent).
void capture_log();
std::vector<log_line> log_lines();
// Lines with this tag and exactly this message.
size_t count_log(const std::string& tag, const std::string& message);
// Waits until `count_log(tag, message) >= n` or the timeout passes; on the
// virtual clock, moves it up to `timeout` on.
bool wait_for_log(const std::string& tag, const std::string& message, size_t n,
                  std::chrono::milliseconds timeout);

}  // namespace testsupport

#endif
