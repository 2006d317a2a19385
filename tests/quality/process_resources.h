// What the process holds right now, as the kernel reports it: descriptors in
// /proc/self/fd and threads in /proc/self/task.
#ifndef DREVIN_TESTS_QUALITY_PROCESS_RESOURCES_H
#define DREVIN_TESTS_QUALITY_PROCESS_RESOURCES_H

#include <chrono>

#include "sysfs_bench.h"

namespace quality {

// Open descriptors of this process, not counting the one used to list them.
int open_descriptors();

// Waits until the process has at most `fds` descriptors and `threads` threads;
// returns whether it got there within `timeout`.
bool wait_for_resources(int fds, int threads, std::chrono::milliseconds timeout);

// Waits until the bench has seen a release for every open: the kernel sends
// a release on its own after close() has returned. True at once on the
// board, which sees no open or release: there the process's own descriptors
// (wait_for_resources) and the independent scenarios' strace tell the
// closes.
bool wait_for_releases(const sandbox::bench& bench, std::chrono::milliseconds timeout);

}  // namespace quality

#endif
