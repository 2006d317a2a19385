// Programs of this build started without privileges, as a platform engineer
// runs them from an ordinary account.
//
// Started by root (as CI runs the suites), each program gets a private mount
// namespace of its own in which /dev/fuse is a fresh node, then runs as user
// nobody: every user and group id 65534, no supplementary groups, no
// capabilities (bounding set included), no new privileges on exec. Started
// by any other user, the programs run as that user, who is unprivileged
// already, on a machine that must then offer what Debian 12 offers: a
// /dev/fuse open to everyone and unprivileged user namespaces.
//
// A program whose start could not be prepared exits `unprepared` with one
// sentence on its standard error saying what this machine lacks.
#ifndef DREVIN_TESTS_ROOTLESS_UNPRIVILEGED_RUN_H
#define DREVIN_TESTS_ROOTLESS_UNPRIVILEGED_RUN_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace rootless {

constexpr int unprepared = 125;
// Debian's user nobody and group nogroup.
constexpr uid_t nobody = 65534;

// Whether root starts the programs (and so drops them to nobody).
bool started_by_root();

// A whole file's content; empty if it cannot be read.
std::string slurp(const std::string& path);

// What the unprivileged program finds.
struct setting {
  bool fuse_openable = true;    // false: /dev/fuse is there, open to root alone
  bool user_namespaces = true;  // false: the kernel refuses it any user namespace
};

struct outcome {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
};

// A scratch folder for one test, removed with it. Programs started from it
// have their standard output and error in files named after the run, and
// `home()` as their home folder: a fresh folder the unprivileged user owns,
// for the files they write.
class workspace {
 public:
  workspace();
  ~workspace();
  workspace(const workspace&) = delete;
  workspace& operator=(const workspace&) = delete;

  const std::string& home() const { return home_; }
  // The program `argv` (a path first) without privileges.
  pid_t start_unprivileged(const std::vector<std::string>& argv, const std::string& run,
                           const setting& s = {});
  // The same program as root: the caller itself when that is root;
  // otherwise root of a user namespace of its own, which the bench treats
  // as root.
  pid_t start_as_root(const std::vector<std::string>& argv, const std::string& run);
  // Waits for `pid`, started as `run`, and reads what it printed.
  outcome finish(pid_t pid, const std::string& run) const;
  // Waits for whichever of `running` (pid to run) ends first, and takes it
  // out of the map; its run goes to `run`.
  outcome finish_any(std::map<pid_t, std::string>* running, std::string* run) const;

 private:
  std::string dir_;
  std::string home_;
};

}  // namespace rootless

#endif
