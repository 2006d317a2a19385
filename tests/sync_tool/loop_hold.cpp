// Preloaded into tarnel by the tests that need it still at a known point.
// Holds it, once, until the test writes a byte to (or closes) the FIFO named
// by TARNEL_HOLD_FIFO. While held, tarnel has that FIFO open for reading, so
// the test knows it is held once it can open the FIFO for writing without
// waiting and the process it names in TARNEL_HOLD_FIFO.pid sleeps in the
// hold's poll. Where, by TARNEL_HOLD_AT:
//  - "installed": right after the first install of tarnel's handler for 31,
//    the last of its table, before the entering line;
//  - "sync": inside the first sync(), between that pass's lines and the next's;
//  - "sync-line": inside the log call of the first "sync" line, once written;
//  - "signal-line": raises SIGTERM inside the first sync(), and holds inside
//    the log call in which SIGTERM's handler writes its line, once written;
//  - "owed-line": raises SIGTERM inside the log call of the first "sync"
//    line, and holds inside the log call in which the main routine then
//    writes SIGTERM's line, once written;
// and, with the clock reading 35 s ahead once the first sync() is done so
// that the loop ends after one pass:
//  - "end": inside the clock reading that ends the loop;
//  - "exit-line": inside the exit line's log call, once written;
//  - "exit": after the exit line, as the process exits (an exit handler
//    registered then, so it runs before any registered earlier).
// The hold's calls go on after tarnel's handler runs. Log calls are held in
// __android_log_vprint, which the log re-entry guard's __android_log_print
// calls, and in __android_log_print where no guard is preloaded.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

bool hold_at(const char* point) {
  const char* at = std::getenv("TARNEL_HOLD_AT");
  return at != nullptr && std::strcmp(at, point) == 0;
}

bool ends_early() { return hold_at("end") || hold_at("exit-line") || hold_at("exit"); }

bool held = false;

void hold() {
  if (held) return;
  held = true;
  const char* fifo = std::getenv("TARNEL_HOLD_FIFO");
  if (fifo == nullptr) return;
  // No allocation: a hold may be inside a signal handler.
  char path[4096];
  char pid[16];
  const int pid_len = std::snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
  std::snprintf(path, sizeof path, "%s.pid", fifo);
  const int pid_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (pid_fd >= 0) {
    if (write(pid_fd, pid, static_cast<size_t>(pid_len)) < 0) std::perror("hold: pid");
    close(pid_fd);
  }
  const int fd = open(fifo, O_RDONLY | O_CLOEXEC);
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
void* tarnel_handler = nullptr;

__attribute__((constructor)) void find_handler() { tarnel_handler = dlsym(RTLD_DEFAULT, "signal_ignore"); }

bool raised = false;

void raise_sigterm_once() {
  if (raised) return;
  raised = true;
  raise(SIGTERM);
}

// SIGTERM waits while its handler runs.
bool in_sigterm_handler() {
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  return sigismember(&blocked, SIGTERM) == 1;
}

void hold_in_log_call(const char* fmt) {
  if (std::strcmp(fmt, "sync") == 0 && hold_at("sync-line")) hold();
  if (std::strcmp(fmt, "sync") == 0 && hold_at("owed-line")) raise_sigterm_once();
  if (std::strcmp(fmt, "received signal %d") == 0) {
    if (hold_at(in_sigterm_handler() ? "signal-line" : "owed-line")) hold();
  }
  if (std::strcmp(fmt, "exited sync frenzy") == 0) {
    if (hold_at("exit-line")) hold();
    if (hold_at("exit")) std::atexit(hold);
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int __android_log_vprint(int prio, const char* tag,
                                                                          const char* fmt, va_list ap) {
  static const auto real = next<int (*)(int, const char*, const char*, va_list)>("__android_log_vprint");
  const int result = real(prio, tag, fmt, ap);
  hold_in_log_call(fmt);
  return result;
}

extern "C" __attribute__((visibility("default"))) int __android_log_print(int prio, const char* tag,
                                                                         const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int result = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return result;
}

extern "C" __attribute__((visibility("default"))) int sigaction(int sig, const struct sigaction* act,
                                                              struct sigaction* old) {
  static const auto real = next<int (*)(int, const struct sigaction*, struct sigaction*)>("sigaction");
  const int result = real(sig, act, old);
  if (sig == SIGSYS && act != nullptr && tarnel_handler != nullptr &&
      reinterpret_cast<void*>(act->sa_handler) == tarnel_handler && hold_at("installed")) {
    hold();
  }
  return result;
}

extern "C" __attribute__((visibility("default"))) void sync() {
  static const auto real = next<void (*)()>("sync");
  if (!synced && hold_at("sync")) hold();
  if (!synced && hold_at("signal-line")) raise_sigterm_once();
  real();
  synced = true;
}

extern "C" __attribute__((visibility("default"))) time_t time(time_t* out) {
  static const auto real = next<time_t (*)(time_t*)>("time");
  time_t now = real(nullptr);
  if (synced && ends_early()) {
    now += 35;
    if (hold_at("end")) hold();
  }
  if (out != nullptr) *out = now;
  return now;
}
