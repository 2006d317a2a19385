/*
 * Names are built lazily: each call first adds newly recorded threads to the map, numbering
 * watchers and alternators separately, then looks the id up; the name of an unknown id stays valid
 * only until the next miss overwrites it.
 */
#include "thread_roles.h"

namespace lightsim {

const std::string& thread_roles::name(pid_t tid) {
  static const std::string kernel = "kernel";
  if (tid == 0) return kernel;
  if (names_.empty()) names_.emplace(rec_->caller_tid, "caller");
  for (; named_threads_ < rec_->threads.size(); ++named_threads_) {
    const started_thread& t = rec_->threads[named_threads_];
    names_[t.tid] = t.what == started_thread::kind::watcher ? "watcher #" + std::to_string(++watchers_)
                                                            : "alternator #" + std::to_string(++alternators_);
  }
  auto it = names_.find(tid);
  if (it != names_.end()) return it->second;
  unknown_ = "thread " + std::to_string(tid);
  return unknown_;
}

}  // namespace lightsim
