#include "signal_ignore.h"

#include <android/log.h>

#include <cerrno>
#include <csignal>

#include "signal_record.h"
#include "sync_frenzy.h"

namespace {

// Handler runs not yet logged. 64 KiB: more runs than that between two
// passes come only from a flood, and still get their lines (see the record).
SignalRecord<1u << 16> runs;

}  // namespace

extern "C" void signal_ignore(int sig) {
  // Only async-signal-safe work here: the lock-free record and sigaction.
  const int saved_errno = errno;
  runs.add(sig);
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
  runs.drain([](int sig) { __android_log_print(TARNEL_LOG_PRIO, TARNEL_LOG_TAG, "received signal %d", sig); });
}

sigset_t block_tarnel_signals() {
  sigset_t set, before;
  sigemptyset(&set);
  for (int sig : TARNEL_SIGNALS) {
    sigaddset(&set, sig);
  }
  sigprocmask(SIG_BLOCK, &set, &before);
  return before;
}

void run_blocked_signals(const sigset_t& before) {
  // Pending signals that `before` lets through are delivered as this call
  // returns; the second call blocks the table again.
  sigset_t blocked;
  sigprocmask(SIG_SETMASK, &before, &blocked);
  sigprocmask(SIG_SETMASK, &blocked, nullptr);
}
