// open, read, write and close of the executable that links the
// in_process_bench library, exported (its link options) so that a module
// loaded later binds to them: an attribute's path, or a descriptor the
// in-process bench handed out, goes to the bench (in_process_bench.h);
// everything else to the next definition, the C library's (or a
// sanitizer's interceptor, where its runtime is a library of its own).
// Defined here, they also take the place of a sanitizer's interceptors that
// are linked into the executable (clang's ASan read and write): the bench's
// own copies are instrumented instead.
#undef _FORTIFY_SOURCE  // its inline wrappers of open and read would clash
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <unistd.h>

#include <atomic>

#include "in_process_bench.h"

namespace {

template <typename Fn>
Fn next(std::atomic<Fn>& slot, const char* name) {
  // No lock and no static guard: these run before any initialiser of ours.
  Fn fn = slot.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    slot.store(fn, std::memory_order_release);
  }
  return fn;
}

using open_fn = int (*)(const char*, int, ...);
using read_fn = ssize_t (*)(int, void*, size_t);
using write_fn = ssize_t (*)(int, const void*, size_t);
using close_fn = int (*)(int);
std::atomic<open_fn> real_open{nullptr};
std::atomic<read_fn> real_read{nullptr};
std::atomic<write_fn> real_write{nullptr};
std::atomic<close_fn> real_close{nullptr};

}  // namespace

namespace bench_calls = sandbox::detail::in_process;

extern "C" __attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  int fd = -1;
  if (bench_calls::open(path, flags, &fd)) return fd;
  return next(real_open, "open")(path, flags, mode);
}

extern "C" __attribute__((visibility("default"))) ssize_t read(int fd, void* buf, size_t count) {
  ssize_t n = -1;
  if (bench_calls::read(fd, buf, count, &n)) return n;
  return next(real_read, "read")(fd, buf, count);
}

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* buf,
                                                                 size_t count) {
  ssize_t n = -1;
  if (bench_calls::write(fd, buf, count, &n)) return n;
  return next(real_write, "write")(fd, buf, count);
}

extern "C" __attribute__((visibility("default"))) int close(int fd) {
  bench_calls::close(fd);
  return next(real_close, "close")(fd);
}
