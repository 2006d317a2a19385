#include "sysfs_writer.h"

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "lights_log.h"
#include "module_state.h"

int write_int(const char* path, int32_t value) {
  // Close-on-exec: the host process may fork and exec while a write is under way.
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A missing LED driver would otherwise flood the log on every request.
    if (write_warned.exchange(1) == 0) {
      __android_log_print(ANDROID_LOG_ERROR, LIGHTS_LOG_TAG, "write_int failed to open %s\n", path);
    }
    return -err;
  }

  char buffer[20];  // "-2147483648\n" is the longest text: 12 bytes
  const int length = snprintf(buffer, sizeof buffer, "%d\n", value);
  const ssize_t written = write(fd, buffer, static_cast<size_t>(length));
  const int err = errno;
  close(fd);
  return written == -1 ? -err : 0;
}
