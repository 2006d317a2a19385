#include "sync_frenzy.h"

#include <android/log.h>
#include <unistd.h>

#include "signal_ignore.h"

bool sync_frenzy_pass(std::time_t deadline) {
  if (std::time(nullptr) >= deadline) {
    return false;
  }
  // Signals handled since the last pass get their lines before this "sync".
  log_received_signals();
  __android_log_print(TARNEL_LOG_PRIO, TARNEL_LOG_TAG, "sync");
  sync();
  return true;
}

void run_sync_frenzy() {
  for (int sig : TARNEL_SIGNALS) {
    install_signal_ignore(sig);  // fails for 19, as it must
  }
  __android_log_print(TARNEL_LOG_PRIO, TARNEL_LOG_TAG, "entering sync frenzy for %d seconds",
                      SYNC_FRENZY_SECONDS);
  const std::time_t deadline = std::time(nullptr) + SYNC_FRENZY_SECONDS;
  while (sync_frenzy_pass(deadline)) {
  }
  // Blocked, the remaining lines go out without a flood of signals holding
  // them up; signals that came meanwhile then run the handler, each once, and
  // their lines follow. Handlers must stop before the last lines, so that
  // every run has its line and the exit line is the last: a signal that comes
  // after the second block stays pending, unhandled, until exit.
  const sigset_t before = block_tarnel_signals();
  log_received_signals();
  run_blocked_signals(before);
  log_received_signals();
  __android_log_print(TARNEL_LOG_PRIO, TARNEL_LOG_TAG, "exited sync frenzy");
}
