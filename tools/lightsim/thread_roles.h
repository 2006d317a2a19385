// Names the threads seen in the journal. The caller is known; the module's
// background threads are told apart by their first file: a battery watcher
// starts with a status check, an alternating thread never reads the status.
#ifndef DREVIN_LIGHTSIM_THREAD_ROLES_H
#define DREVIN_LIGHTSIM_THREAD_ROLES_H

#include <sys/types.h>

#include <map>
#include <string>

#include "sysfs_bench.h"

namespace lightsim {

class thread_roles {
 public:
  explicit thread_roles(pid_t caller) : caller_(caller) {}
  // Feed every event in journal order; returns the name of its thread
  // ("kernel" for the releases the kernel sends with no thread id).
  const std::string& observe(const sandbox::event& e);
  // "caller", "watcher #1", "alternator #2"...; "thread <tid>" if never seen.
  std::string name(pid_t tid) const;

 private:
  pid_t caller_;
  int watchers_ = 0;
  int alternators_ = 0;
  std::map<pid_t, std::string> names_;
};

}  // namespace lightsim

#endif
