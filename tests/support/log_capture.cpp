/*
 * Routes Android log messages, through the log library's logger hook, into a process-wide list
 * that is never freed. Each line records the priority, tag, message, the logging thread's id and
 * the virtual clock's time, and one mutex guards the list for both writers and readers.
 * wait_for_log moves the virtual clock while it is on, and otherwise polls every 2 ms.
 */
#include "log_capture.h"

#include <android/log.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "virtual_clock.h"

namespace testsupport {
namespace {

std::mutex lines_mutex;
// Never destroyed: the module's detached threads may still log while the
// process runs its exit-time destructors.
std::vector<log_line>& captured() {
  static auto* lines = new std::vector<log_line>;
  return *lines;
}

// A null tag or message is stored as an empty string.
void capture(const __android_logger_data* data, const char* message) {
  log_line line;
  line.priority = data->priority;
  line.tag = data->tag != nullptr ? data->tag : "";
  line.message = message != nullptr ? message : "";
  line.tid = gettid();
  line.mono_ns = vclock::now_ns();
  // The lock is held only for the push, after the fields are filled in.
  std::lock_guard<std::mutex> lock(lines_mutex);
  captured().push_back(std::move(line));
}

}  // namespace

void capture_log() {
  __android_log_set_logger(capture);
}

// Returns a copy taken under the lock, so callers iterate without holding the mutex.
std::vector<log_line> log_lines() {
  std::lock_guard<std::mutex> lock(lines_mutex);
  return captured();
}

size_t count_log(const std::string& tag, const std::string& message) {
  std::lock_guard<std::mutex> lock(lines_mutex);
  size_t n = 0;
  for (const auto& line : captured()) {
    // Both tag and message must match exactly; a prefix match does not count.
    if (line.tag == tag && line.message == message) ++n;
  }
  return n;
}

bool wait_for_log(const std::string& tag, const std::string& message, size_t n,
                  std::chrono::milliseconds timeout) {
  if (vclock::active()) {
    return vclock::advance_until([&] { return count_log(tag, message) >= n; },
                                 vclock::now_ns() + std::chrono::nanoseconds(timeout).count());
  }
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (count_log(tag, message) < n) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testsupport
