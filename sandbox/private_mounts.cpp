#include "private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "emulation.h"

namespace sandbox {
namespace {

bool fail(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
  return false;
}

bool write_proc(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

// Root inside a new user namespace, which then owns the new mount namespace.
bool enter_user_namespace(std::string* why) {
  if (emulation::active()) {
    // qemu-arm's own thread makes every emulated process a threaded one.
    return fail(why,
                "an emulated program cannot enter a user namespace (the kernel makes one only for "
                "a process with one thread, and the emulator runs a thread of its own): run it as "
                "root");
  }
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return fail(why,
                "the kernel refuses this user a user namespace, which a private mount namespace "
                "needs without root: run as root, or allow unprivileged user namespaces (sysctl "
                "user.max_user_namespaces above 0, kernel.unprivileged_userns_clone=1 where that "
                "setting exists, and not from inside a chroot)");
  }
  // The group map needs setgroups(2) denied first; the caller keeps no
  // supplementary groups inside anyway.
  if (!write_proc("/proc/self/setgroups", "deny") ||
      !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return fail(why, std::string("mapping this user to root in its user namespace failed: ") +
                         std::strerror(errno));
  }
  return true;
}

}  // namespace

bool enter_private_mounts(std::string* why) {
  if (geteuid() != 0) {
    if (!enter_user_namespace(why)) return false;
  } else if (unshare(CLONE_NEWNS) != 0) {
    return fail(why, std::string("root was refused a mount namespace (") + std::strerror(errno) +
                         "): it needs the right to mount (CAP_SYS_ADMIN)");
  }
  // Private, so that nothing mounted here reaches the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail(why, std::string("making the mounts private failed: ") + std::strerror(errno));
  }
  return true;
}

}  // namespace sandbox
