// Names the threads of a run. The caller is known; each module thread is
// named by what it runs and the order it was created in, so that every
// start has its own name, whether or not the thread ever touched a file.
#ifndef DREVIN_LIGHTSIM_THREAD_ROLES_H
#define DREVIN_LIGHTSIM_THREAD_ROLES_H

#include <sys/types.h>

#include <map>
#include <string>

#include "run_record.h"

namespace lightsim {

class thread_roles {
 public:
  // Reads `rec.threads` as it grows: keep `rec` alive and in place.
  explicit thread_roles(const run_record& rec) : rec_(&rec) {}
  // "caller", "watcher #1", "alternator #2"... by creation order; "kernel"
  // for tid 0 (the releases the kernel sends on no thread's behalf);
  // "thread <tid>" for a thread the record does not know.
  const std::string& name(pid_t tid);

 private:
  const run_record* rec_;
  size_t named_threads_ = 0;  // rec_->threads already in names_
  int watchers_ = 0;
  int alternators_ = 0;
  std::map<pid_t, std::string> names_;
  std::string unknown_;
};

}  // namespace lightsim

#endif
