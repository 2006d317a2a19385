// Plain tmpfs files at the real attribute paths, for the benchmarks: the
// process moves into a private mount namespace, a tmpfs goes over /sys/class
// and the LED attributes and the battery status are created in it. Nothing
// outside the process sees them, and the machine's own /sys is untouched.
//
// Unlike the test bench (FUSE, journalled), a call here costs what a plain
// file costs, so that what the benchmarks measure is the module itself.
#ifndef DREVIN_BENCH_LIGHTS_TMPFS_SYSFS_H
#define DREVIN_BENCH_LIGHTS_TMPFS_SYSFS_H

#include <string>

namespace lightsbench {

// Needs root and a single-threaded process (call it first in main). Returns
// false with one sentence in `why` when the files cannot be set up.
bool mount_tmpfs_sysfs(std::string* why);

// Replaces the battery status text.
void write_status(const char* text);

}  // namespace lightsbench

#endif
