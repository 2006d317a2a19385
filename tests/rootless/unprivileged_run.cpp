#include "unprivileged_run.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

namespace rootless {
namespace {

// Everything here runs in the forked child, before its exec: one thread, so
// allocating is safe. A failed step ends the child with its sentence.
[[noreturn]] void give_up(const std::string& sentence) {
  const std::string line = "rootless: " + sentence + "\n";
  const ssize_t w = write(STDERR_FILENO, line.data(), line.size());
  (void)w;  // nothing else can report it
  _exit(unprepared);
}

void must(bool ok, const std::string& step) {
  if (!ok) give_up(step + ": " + std::strerror(errno));
}

void write_file(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  must(fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
           close(fd) == 0,
       "writing " + path);
}

// The scratch folder serves every start of a test: a folder may be there.
bool made_dir(const std::string& dir) { return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST; }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A user namespace of the caller's own, its user and group mapped to
// `inside`, with a mount namespace of its own when `mounts` is set.
void enter_own_user_namespace(uid_t inside, bool mounts) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  must(unshare(CLONE_NEWUSER | (mounts ? CLONE_NEWNS : 0)) == 0,
       "this user cannot make a user namespace here, which the suite needs without root");
  write_file("/proc/self/setgroups", "deny");
  write_file("/proc/self/uid_map", std::to_string(inside) + " " + std::to_string(uid) + " 1");
  write_file("/proc/self/gid_map", std::to_string(inside) + " " + std::to_string(gid) + " 1");
  if (mounts) must(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private mounts");
}

// The kernel refuses a user namespace to a chrooted process (a CI rehearsal
// may run the commands chrooted). In this private mount namespace the
// chroot's folder becomes the namespace's root instead: out of the chroot,
// a bind of that folder is pivoted to the top.
void make_root_the_namespace_root(const std::string& scratch) {
  const int old_root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat ours {};
  must(old_root >= 0 && fstat(old_root, &ours) == 0, "opening /");
  // From a folder outside the process's root, ".." climbs to the namespace's top.
  must(chroot(scratch.c_str()) == 0 && fchdir(old_root) == 0, "leaving the chroot");
  for (struct stat here {}, up {}; stat(".", &here) == 0 && stat("..", &up) == 0 && !same_file(here, up);)
    must(chdir("..") == 0, "climbing out of the chroot");
  must(chroot(".") == 0, "leaving the chroot");
  struct stat top {};
  must(stat("/", &top) == 0, "stat /");
  must(fchdir(old_root) == 0, "back to the chroot");
  if (same_file(top, ours)) {  // not chrooted: nothing to change
    must(chroot(".") == 0 && chdir("/") == 0, "back to /");
    close(old_root);
    return;
  }
  const std::string bind = "." + scratch + "/root";  // relative to the chroot's folder
  must(made_dir(bind), "mkdir " + bind);
  must(mount(".", bind.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "binding the chroot");
  must(chdir(bind.c_str()) == 0 && syscall(SYS_pivot_root, ".", ".") == 0 &&
           umount2(".", MNT_DETACH) == 0 && chdir("/") == 0,
       "making the chroot the namespace's root");
  close(old_root);
}

// User nobody must reach the build's programs. Where a folder above the build
// is closed to other users (a clone in a private folder), a fresh tmpfs over
// that folder holds just the way down to the build, bound there again.
void open_way_to(const std::string& target, const std::string& scratch) {
  std::vector<std::string> above;
  for (size_t slash = target.find('/', 1); slash != std::string::npos; slash = target.find('/', slash + 1))
    above.push_back(target.substr(0, slash));
  std::string closed;
  for (const std::string& dir : above) {
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) {
      closed = dir;
      break;
    }
  }
  if (closed.empty()) return;
  const std::string kept = scratch + "/build";
  must(made_dir(kept) && mount(target.c_str(), kept.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0,
       "keeping " + target);
  must(mount("rootless", closed.c_str(), "tmpfs", 0, "mode=0755") == 0, "opening " + closed);
  for (const std::string& dir : above)
    if (dir.size() > closed.size()) must(mkdir(dir.c_str(), 0755) == 0, "mkdir " + dir);
  must(mkdir(target.c_str(), 0755) == 0 &&
           mount(kept.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0,
       "binding " + target + " again");
}

// /dev/fuse as a fresh node, open to everyone or to root alone, in this
// mount namespace only.
void fresh_fuse_node(const std::string& scratch, mode_t mode) {
  const std::string dir = scratch + "/dev";
  const std::string node = dir + "/fuse";
  must(made_dir(dir) && mount("rootless", dir.c_str(), "tmpfs", 0, "mode=0755") == 0,
       "a tmpfs for the new /dev/fuse");
  must(mknod(node.c_str(), S_IFCHR | mode, makedev(10, 229)) == 0 && chmod(node.c_str(), mode) == 0,
       "a new /dev/fuse node");
  must(mount(node.c_str(), "/dev/fuse", nullptr, MS_BIND, nullptr) == 0, "binding the new /dev/fuse");
  must(umount2(dir.c_str(), MNT_DETACH) == 0, "unmounting the new node's tmpfs");
}

// A user who may not open /dev/fuse: a file without permissions over it.
void closed_fuse(const std::string& scratch) {
  const std::string dir = scratch + "/dev";
  const std::string file = dir + "/fuse";
  must(made_dir(dir) && mount("rootless", dir.c_str(), "tmpfs", 0, "mode=0755") == 0,
       "a tmpfs for the closed /dev/fuse");
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0);
  must(fd >= 0 && close(fd) == 0, "a closed /dev/fuse");
  must(mount(file.c_str(), "/dev/fuse", nullptr, MS_BIND, nullptr) == 0, "binding the closed /dev/fuse");
}

void drop_to_nobody() {
  must(setgroups(0, nullptr) == 0, "dropping the supplementary groups");
  must(setresgid(nobody, nobody, nobody) == 0, "becoming group nogroup");
  int last_cap = 63;
  std::ifstream("/proc/sys/kernel/cap_last_cap") >> last_cap;
  for (int cap = 0; cap <= last_cap; ++cap)
    must(prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0, "emptying the capability bounding set");
  // Every user id other than 0 clears the permitted and effective sets.
  must(setresuid(nobody, nobody, nobody) == 0, "becoming user nobody");
  must(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0, "PR_SET_NO_NEW_PRIVS");
  // A change of user leaves the process undumpable, its /proc files root's;
  // nobody writes its own user namespace's maps there.
  must(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0, "PR_SET_DUMPABLE");
}

// What the kernel says of this process, against what an unprivileged run
// must be: no capability, and as nobody every id 65534 and no group.
void check_unprivileged(bool as_nobody) {
  std::map<std::string, std::string> status;
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\t' || value.back() == ' ')) value.pop_back();
    status[line.substr(0, colon)] = value;
  }
  std::map<std::string, std::string> want = {
      {"CapInh", "0000000000000000"}, {"CapPrm", "0000000000000000"},
      {"CapEff", "0000000000000000"}, {"CapAmb", "0000000000000000"}};
  if (as_nobody) {
    const std::string id = std::to_string(nobody);
    want["CapBnd"] = "0000000000000000";
    want["Uid"] = want["Gid"] = id + "\t" + id + "\t" + id + "\t" + id;
    want["Groups"] = "";
    want["NoNewPrivs"] = "1";
  }
  for (const auto& [key, value] : want) {
    if (status[key] != value)
      give_up("the unprivileged process has " + key + " '" + status[key] + "', not '" + value + "'");
  }
}

// No user namespace for this process or its children: a user namespace of
// its own, mapped to the same user, whose limit of nested ones is 0.
void refuse_user_namespaces() {
  enter_own_user_namespace(geteuid(), false);
  write_file("/proc/sys/user/max_user_namespaces", "0");
}

// Standard output and error into the run's files; open and dup2 rather than
// freopen, which would flush the parent's pending output a second time.
void redirect_output(const std::string& out, const std::string& err) {
  for (const auto& [path, fd] : {std::pair{out, STDOUT_FILENO}, std::pair{err, STDERR_FILENO}}) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    must(file >= 0 && dup2(file, fd) == fd && close(file) == 0, "redirecting the output to " + path);
  }
}

// With `home` set, that folder is the program's home and working folder;
// otherwise it keeps the caller's.
[[noreturn]] void run_program(const std::vector<std::string>& argv, const std::string& home) {
  if (!home.empty())
    must(setenv("HOME", home.c_str(), 1) == 0 && chdir(home.c_str()) == 0, "entering " + home);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  give_up("cannot start " + argv[0] + ": " + std::strerror(errno) +
          " (a folder above it may be closed to the user)");
}

}  // namespace

bool started_by_root() { return geteuid() == 0; }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

workspace::workspace() {
  char tmpl[] = "/tmp/rootless-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  home_ = dir_ + "/home";
  // Open to nobody's lookups; the home folder is nobody's own.
  chmod(dir_.c_str(), 0755);
  mkdir(home_.c_str(), 0700);
  if (started_by_root() && chown(home_.c_str(), nobody, nobody) != 0) home_.clear();
}

workspace::~workspace() {
  if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
}

pid_t workspace::start_unprivileged(const std::vector<std::string>& argv, const std::string& run,
                                    const setting& s) {
  const std::string out = dir_ + "/" + run + ".out";
  const std::string err = dir_ + "/" + run + ".err";
  const pid_t pid = fork();
  if (pid != 0) return pid;
  redirect_output(out, err);
  if (started_by_root()) {
    must(unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0,
         "root cannot make a private mount namespace here");
    make_root_the_namespace_root(dir_);
    open_way_to(DREVIN_BUILD_DIR, dir_);
    fresh_fuse_node(dir_, s.fuse_openable ? 0666 : 0600);
    drop_to_nobody();
    check_unprivileged(true);
  } else {
    check_unprivileged(false);
    if (!s.fuse_openable) {
      enter_own_user_namespace(geteuid(), true);
      closed_fuse(dir_);
    }
  }
  if (!s.user_namespaces) refuse_user_namespaces();
  run_program(argv, home_);
}

pid_t workspace::start_as_root(const std::vector<std::string>& argv, const std::string& run) {
  const std::string out = dir_ + "/" + run + ".out";
  const std::string err = dir_ + "/" + run + ".err";
  const pid_t pid = fork();
  if (pid != 0) return pid;
  redirect_output(out, err);
  if (!started_by_root()) enter_own_user_namespace(0, false);
  run_program(argv, "");
}

outcome workspace::finish(pid_t pid, const std::string& run) const {
  outcome o;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
  o.out = slurp(dir_ + "/" + run + ".out");
  o.err = slurp(dir_ + "/" + run + ".err");
  return o;
}

outcome workspace::finish_any(std::map<pid_t, std::string>* running, std::string* run) const {
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    const auto it = running->find(pid);
    if (pid < 0 || it == running->end()) {
      if (pid < 0) return outcome{};
      continue;  // a child this map does not name
    }
    *run = it->second;
    running->erase(it);
    outcome o;
    if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
    o.out = slurp(dir_ + "/" + *run + ".out");
    o.err = slurp(dir_ + "/" + *run + ".err");
    return o;
  }
}

}  // namespace rootless
