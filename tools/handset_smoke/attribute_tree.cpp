/*
 * Sets up and reads back the smoke run's attribute files. The sandbox's plain-sysfs mount makes
 * the tree, with "Discharging\n" as the battery status, and reads go through a raw descriptor in
 * 64-byte chunks.
 */
#include "attribute_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include "plain_sysfs.h"

namespace handset_smoke {

bool make_attribute_tree(std::string* why) {
  return sandbox::mount_plain_sysfs("", "Discharging\n", why);
}

std::string read_file(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<unreadable>";
  std::string content;
  char buffer[64];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(got));
  close(fd);
  // Only an error aborts the read, and it drops any partial text; end of file returns what was
  // gathered, so an empty file gives "".
  return got < 0 ? "<unreadable>" : content;
}

std::vector<std::string> snapshot() {
  std::vector<std::string> contents;
  for (const char* path : attribute_files) contents.push_back(read_file(path));
  return contents;
}

}  // namespace handset_smoke
