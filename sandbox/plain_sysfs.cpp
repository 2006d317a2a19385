/*
 * Makes the attribute files ordinary files on a fresh tmpfs over /sys/class, in a private mount
 * namespace, so they sit at their real paths. mount_plain_sysfs enters the namespace, mounts the
 * tmpfs, makes the folders and writes each file's first text through write_plain_file.
 */
#include "plain_sysfs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "private_mounts.h"

namespace sandbox {

const char* const plain_sysfs_status = "/sys/class/power_supply/battery/status";
const char* const plain_sysfs_files[7] = {
    "/sys/class/leds/lcd-backlight/brightness",
    "/sys/class/leds/button-backlight/brightness",
    "/sys/class/leds/amber/brightness",
    "/sys/class/leds/amber/blink",
    "/sys/class/leds/green/brightness",
    "/sys/class/leds/green/blink",
    plain_sysfs_status,
};

namespace {

constexpr const char* folders[] = {
    "/sys/class/leds",         "/sys/class/leds/amber",          "/sys/class/leds/green",
    "/sys/class/leds/button-backlight", "/sys/class/leds/lcd-backlight",
    "/sys/class/power_supply", "/sys/class/power_supply/battery",
};

// Reads errno when called, so it has to come straight after the failing call; `why` may be null.
bool fail(std::string* why, const std::string& step) {
  if (why != nullptr) *why = step + ": " + std::strerror(errno);
  return false;
}

}  // namespace

// Writes the text in one call, so a short write counts as failure; a failed close also makes it
// false.
bool write_plain_file(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const size_t length = std::strlen(text);
  const bool ok = write(fd, text, length) == static_cast<ssize_t>(length);
  return close(fd) == 0 && ok;
}

// Enters the namespace first, so the tmpfs covers /sys/class only for this process.
bool mount_plain_sysfs(const char* led_text, const char* status_text, std::string* why) {
  if (!enter_private_mounts(why)) return false;
  if (mount("plain_sysfs", "/sys/class", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0) {
    return fail(why, "mounting a tmpfs over /sys/class");
  }
  // Each parent comes before its children in `folders`, because mkdir does not make missing
  // parents.
  for (const char* folder : folders) {
    if (mkdir(folder, 0755) != 0) return fail(why, std::string("creating ") + folder);
  }
  for (const char* path : plain_sysfs_files) {
    // Compares pointers, not text: the array's last element is the same pointer as
    // plain_sysfs_status.
    const char* text = path == plain_sysfs_status ? status_text : led_text;
    if (!write_plain_file(path, text)) return fail(why, std::string("creating ") + path);
  }
  return true;
}

}  // namespace sandbox
