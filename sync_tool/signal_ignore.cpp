#include "signal_ignore.h"

#include <android/log.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "sync_frenzy.h"

namespace {

using PendingCount = std::atomic<unsigned>;
// The handler may touch only lock-free atomics.
static_assert(PendingCount::is_always_lock_free);

// Handler runs not yet logged, per signal number. A count rather than a queue:
// a burst cannot overflow it, and every run still gets its own line.
PendingCount pending[NSIG];

}  // namespace

extern "C" void signal_ignore(int sig) {
  // Only async-signal-safe work here: an atomic increment and sigaction.
  const int saved_errno = errno;
  if (sig > 0 && sig < NSIG) {
    pending[sig].fetch_add(1, std::memory_order_relaxed);
  }
  install_signal_ignore(sig);
  errno = saved_errno;
}

int install_signal_ignore(int sig) {
  // BSD semantics: no SA_RESETHAND, and SA_RESTART for interrupted calls.
  struct sigaction action {};
  action.sa_handler = signal_ignore;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(sig, &action, nullptr);
}

void log_received_signals() {
  for (int sig = 1; sig < NSIG; ++sig) {
    // Take the whole count at once; runs arriving meanwhile stay for the next
    // drain.
    unsigned runs = pending[sig].exchange(0, std::memory_order_relaxed);
    for (; runs > 0; --runs) {
      __android_log_print(TARNEL_LOG_PRIO, TARNEL_LOG_TAG, "received signal %d", sig);
    }
  }
}

void block_tarnel_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : TARNEL_SIGNALS) {
    sigaddset(&set, sig);
  }
  sigprocmask(SIG_BLOCK, &set, nullptr);
}
