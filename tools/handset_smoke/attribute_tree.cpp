#include "attribute_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace handset_smoke {

namespace {

bool fail(std::string* why, const std::string& step) {
  *why = step + ": " + std::strerror(errno);
  return false;
}

bool write_new_file(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const size_t length = std::strlen(text);
  const bool ok = write(fd, text, length) == static_cast<ssize_t>(length);
  return close(fd) == 0 && ok;
}

}  // namespace

bool make_attribute_tree(std::string* why) {
  if (unshare(CLONE_NEWNS) != 0) return fail(why, "unshare(CLONE_NEWNS)");
  // Without this, the tmpfs below would propagate to the host's /sys/class.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail(why, "making / private");
  }
  if (mount("tmpfs", "/sys/class", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0) {
    return fail(why, "tmpfs over /sys/class");
  }
  const char* dirs[] = {
      "/sys/class/leds",
      "/sys/class/leds/amber",
      "/sys/class/leds/green",
      "/sys/class/leds/button-backlight",
      "/sys/class/leds/lcd-backlight",
      "/sys/class/power_supply",
      "/sys/class/power_supply/battery",
  };
  for (const char* dir : dirs) {
    if (mkdir(dir, 0755) != 0) return fail(why, std::string("mkdir ") + dir);
  }
  for (const char* path : attribute_files) {
    const char* text = std::strcmp(path, battery_status) == 0 ? "Discharging\n" : "";
    if (!write_new_file(path, text)) return fail(why, std::string("creating ") + path);
  }
  return true;
}

std::string read_file(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<unreadable>";
  std::string content;
  char buffer[64];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(got));
  close(fd);
  return got < 0 ? "<unreadable>" : content;
}

std::vector<std::string> snapshot() {
  std::vector<std::string> contents;
  for (const char* path : attribute_files) contents.push_back(read_file(path));
  return contents;
}

}  // namespace handset_smoke
