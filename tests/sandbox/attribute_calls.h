// A bench attribute's open and write as the bench tests make them: the
// descriptor or byte count, or minus errno, so that a failure is a value to
// compare.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sysfs_bench.h"

inline int open_or_errno(sandbox::attr a, int flags) {
  const int fd = open(sandbox::attr_path(a), flags | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

inline ssize_t write_or_errno(int fd, const std::string& s) {
  const ssize_t n = write(fd, s.data(), s.size());
  return n >= 0 ? n : -errno;
}
