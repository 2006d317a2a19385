#include "module_log.h"

#include <android/log.h>
#include <unistd.h>

#include <mutex>

#include "virtual_clock.h"

namespace lightsim {
namespace {

struct capture {
  std::mutex mu;
  std::vector<log_entry> lines;
};

// Never destroyed: the module's detached threads may still log while the
// process exits.
capture& the_capture() {
  static capture* c = new capture;
  return *c;
}

void on_log(const __android_logger_data* data, const char* message) {
  log_entry e;
  // The journal's clock: virtual time while the virtual clock runs.
  e.mono_ns = vclock::now_ns();
  e.priority = data->priority;
  e.tag = data->tag != nullptr ? data->tag : "";
  e.message = message != nullptr ? message : "";
  e.tid = gettid();
  capture& c = the_capture();
  std::lock_guard<std::mutex> lock(c.mu);
  c.lines.push_back(std::move(e));
}

}  // namespace

void capture_module_log() {
  the_capture();
  __android_log_set_logger(on_log);
}

std::vector<log_entry> module_log_since(size_t from) {
  capture& c = the_capture();
  std::lock_guard<std::mutex> lock(c.mu);
  if (from >= c.lines.size()) return {};
  return std::vector<log_entry>(c.lines.begin() + static_cast<std::ptrdiff_t>(from), c.lines.end());
}

}  // namespace lightsim
