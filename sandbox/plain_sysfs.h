// The attribute files as plain files at their real paths, for programs that
// need the paths but neither the journal nor the faults of the test bench:
// the benchmarks (a plain file costs what the module's calls cost) and the
// handset smoke run (no FUSE on the target).
#ifndef DREVIN_SANDBOX_PLAIN_SYSFS_H
#define DREVIN_SANDBOX_PLAIN_SYSFS_H

#include <string>

namespace sandbox {

// The real paths of the files created, the battery status last.
extern const char* const plain_sysfs_files[7];
extern const char* const plain_sysfs_status;

// Moves the process into a private mount namespace, mounts a tmpfs over
// /sys/class and creates the LED attributes holding `led_text` and the
// battery status holding `status_text`. Nothing outside the process sees
// them. Needs a single-threaded process, and either root or an ordinary
// user whom the kernel allows a user namespace (private_mounts.h); returns
// false with one sentence in `why` otherwise.
bool mount_plain_sysfs(const char* led_text, const char* status_text, std::string* why);

// Replaces the whole content of a file; false if it cannot be written.
bool write_plain_file(const char* path, const char* text);

}  // namespace sandbox

#endif
