// ThreadSanitizer starts a helper thread of its own inside a process's first
// pthread_create and keeps it for good, so thread counts and traced clones
// would be one off. Called once while the process is single-threaded, before
// any count is taken, this has the runtime start that thread now and stop it
// again; the runtime never starts another. Does nothing in other builds.
#ifndef DREVIN_TESTS_SANITIZER_THREADS_H
#define DREVIN_TESTS_SANITIZER_THREADS_H

#if defined(__SANITIZE_THREAD__)
#define DREVIN_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DREVIN_TSAN_BUILD 1
#endif
#endif

#ifdef DREVIN_TSAN_BUILD
#include <sanitizer/common_interface_defs.h>

#include <thread>
#endif

namespace testsupport {

inline void retire_sanitizer_thread() {
#ifdef DREVIN_TSAN_BUILD
  std::thread([] {}).join();
  // Its sandboxing hook is what stops the runtime's helper thread.
  __sanitizer_sandbox_on_notify(nullptr);
#endif
}

}  // namespace testsupport

#endif
