/*
 * Builds fake sysfs files that only this process can see. The process moves into a private mount
 * namespace, a tmpfs is mounted over /sys/class, and the LED folders and attributes are created
 * there with "0" and the battery status with "Full". write_status later rewrites that status file
 * through the same helper.
 */
#include "tmpfs_sysfs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lightsbench {
namespace {

constexpr const char* status_path = "/sys/class/power_supply/battery/status";
constexpr const char* folders[] = {
    "/sys/class/leds", "/sys/class/leds/amber", "/sys/class/leds/green",
    "/sys/class/leds/button-backlight", "/sys/class/leds/lcd-backlight",
    "/sys/class/power_supply", "/sys/class/power_supply/battery"};
constexpr const char* attributes[] = {
    "/sys/class/leds/amber/brightness", "/sys/class/leds/amber/blink",
    "/sys/class/leds/green/brightness", "/sys/class/leds/green/blink",
    "/sys/class/leds/button-backlight/brightness", "/sys/class/leds/lcd-backlight/brightness"};

bool put(const char* path, const char* text) {
  // O_CREAT|O_TRUNC creates the file on the first call and replaces its text on later calls;
  // success requires the whole text in a single write.
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const auto length = static_cast<ssize_t>(std::strlen(text));
  const bool ok = write(fd, text, static_cast<size_t>(length)) == length;
  close(fd);
  return ok;
}

// Reads errno when it is called, so it must follow the failing call directly; it always returns
// false.
bool fail(std::string* why, const std::string& what) {
  if (why != nullptr) *why = what + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool mount_tmpfs_sysfs(std::string* why) {
  // unshare(CLONE_NEWNS) fails in a multi-threaded process, which is why this must run first.
  if (unshare(CLONE_NEWNS) != 0) return fail(why, "unshare(CLONE_NEWNS) (needs root, one thread)");
  // Private, so that nothing mounted here propagates to the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail(why, "making the mounts private");
  }
  if (mount("lights_bench", "/sys/class", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0) {
    return fail(why, "mounting a tmpfs over /sys/class");
  }
  // Parents come before children in folders, because mkdir creates one level only.
  for (const char* folder : folders) {
    if (mkdir(folder, 0755) != 0) return fail(why, std::string("creating ") + folder);
  }
  for (const char* attribute : attributes) {
    if (!put(attribute, "0\n")) return fail(why, std::string("creating ") + attribute);
  }
  if (!put(status_path, "Full\n")) return fail(why, std::string("creating ") + status_path);
  return true;
}

// Any failure is ignored; the previous text may already have been truncated.
void write_status(const char* text) { put(status_path, text); }

}  // namespace lightsbench
