// The one routine that puts a value into a kernel attribute.
#ifndef DREVIN_LIGHTS_SYSFS_WRITER_H
#define DREVIN_LIGHTS_SYSFS_WRITER_H

#include <stdint.h>

// Writes `value` as decimal text and a line feed to the attribute at `path`:
// open, one write, close. Returns 0, or the negated errno of the failed open
// or write. A short write counts as success, as the kernel's attributes take
// what they can parse.
int write_int(const char* path, int32_t value);

#endif
