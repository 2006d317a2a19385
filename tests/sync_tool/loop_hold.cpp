// Preloaded into tarnel by the tests that need it still at a known point.
// Holds it, once, until the test writes a byte to (or closes) the FIFO named
// by TARNEL_HOLD_FIFO. While held, tarnel has that FIFO open for reading, so
// the test knows it is held once it can open the FIFO for writing without
// waiting. Where, by TARNEL_HOLD_AT:
//  - "sync": inside the first sync(), between that pass's lines and the next's;
//  - "end": the clock reads 35 s ahead once the first sync() is done, so the
//    loop ends after one pass; held right after tarnel then blocks SIGTERM.
// The hold's calls go on after tarnel's handler runs.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

bool hold_at(const char* point) {
  const char* at = std::getenv("TARNEL_HOLD_AT");
  return at != nullptr && std::strcmp(at, point) == 0;
}

void hold() {
  const int fd = open(std::getenv("TARNEL_HOLD_FIFO"), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // Waits in poll, not read: the thread sanitizer runs a handler at once only
  // inside calls it knows to block, and defers it past a read.
  struct pollfd ready = {fd, POLLIN, 0};
  while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
  close(fd);
}

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool synced = false;
bool held_at_end = false;

}  // namespace

extern "C" __attribute__((visibility("default"))) void sync() {
  static const auto real = next<void (*)()>("sync");
  if (!synced && hold_at("sync")) hold();
  real();
  synced = true;
}

extern "C" __attribute__((visibility("default"))) time_t time(time_t* out) {
  static const auto real = next<time_t (*)(time_t*)>("time");
  time_t now = real(nullptr);
  if (synced && hold_at("end")) now += 35;
  if (out != nullptr) *out = now;
  return now;
}

extern "C" __attribute__((visibility("default"))) int sigprocmask(int how, const sigset_t* set,
                                                                  sigset_t* old) {
  static const auto real = next<int (*)(int, const sigset_t*, sigset_t*)>("sigprocmask");
  const int result = real(how, set, old);
  // Only tarnel's own calls come after its first sync.
  if (synced && !held_at_end && how == SIG_BLOCK && set != nullptr && sigismember(set, SIGTERM) == 1 &&
      hold_at("end")) {
    held_at_end = true;
    hold();
  }
  return result;
}
