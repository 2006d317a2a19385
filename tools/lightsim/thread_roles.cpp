#include "thread_roles.h"

namespace lightsim {

const std::string& thread_roles::observe(const sandbox::event& e) {
  // The kernel sends a release on its own, on behalf of no thread.
  static const std::string nobody = "kernel";
  if (e.tid == 0) return nobody;
  auto it = names_.find(e.tid);
  if (it != names_.end()) return it->second;
  std::string name;
  if (e.tid == caller_) {
    name = "caller";
  } else if (e.which == sandbox::attr::battery_status) {
    name = "watcher #" + std::to_string(++watchers_);
  } else {
    name = "alternator #" + std::to_string(++alternators_);
  }
  return names_.emplace(e.tid, std::move(name)).first->second;
}

std::string thread_roles::name(pid_t tid) const {
  auto it = names_.find(tid);
  if (it != names_.end()) return it->second;
  return tid == caller_ ? "caller" : "thread " + std::to_string(tid);
}

}  // namespace lightsim
