/*
 * Formats every captured log entry as one threadtime line using the log library's own formatter,
 * and joins the lines in record order.
 */
#include "logcat_text.h"

#include <log/logprint.h>

#include <cstdlib>
#include <memory>

namespace lightsim {

std::string logcat_text(const run_record& rec) {
  const std::unique_ptr<AndroidLogFormat, void (*)(AndroidLogFormat*)> format(
      android_log_format_new(), android_log_format_free);
  android_log_setPrintFormat(format.get(), FORMAT_THREADTIME);
  std::string out;
  for (const log_entry& l : rec.log) {
    // Maps the line's scenario-clock time onto wall time. For example, start_wall_ns 1000 s,
    // start_ns 5 s and mono_ns 7.5 s give 1002.5 s.
    const int64_t wall_ns = rec.start_wall_ns + (l.mono_ns - rec.start_ns);
    AndroidLogEntry entry{};
    entry.tv_sec = static_cast<time_t>(wall_ns / 1000000000);
    entry.tv_nsec = static_cast<long>(wall_ns % 1000000000);
    entry.priority = static_cast<android_LogPriority>(l.priority);
    entry.pid = rec.pid;
    entry.tid = l.tid;
    entry.tag = l.tag.c_str();
    entry.tagLen = l.tag.size();
    entry.message = l.message.c_str();
    entry.messageLen = l.message.size();
    char buffer[1024];
    size_t length = 0;
    // A line that does not fit the stack buffer comes back in a separate block, freed below. A
    // null result drops the entry.
    char* line = android_log_formatLogLine(format.get(), buffer, sizeof buffer, &entry, &length);
    if (line == nullptr) continue;
    out.append(line, length);
    if (line != buffer) std::free(line);
  }
  return out;
}

}  // namespace lightsim
