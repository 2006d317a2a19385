#include "sync_frenzy.h"

#include <android/log.h>
#include <unistd.h>

#include "signal_ignore.h"
#include "signal_lines.h"

bool sync_frenzy_pass(std::time_t deadline) {
  if (std::time(nullptr) >= deadline) {
    return false;
  }
  log_from_main([] { __android_log_print(TARNEL_LOG_PRIO, TARNEL_LOG_TAG, "sync"); });
  sync();
  return true;
}

void run_sync_frenzy() {
  for (int sig : TARNEL_SIGNALS) {
    install_signal_ignore(sig);  // fails for 19, as it must
  }
  log_from_main([] {
    __android_log_print(TARNEL_LOG_PRIO, TARNEL_LOG_TAG, "entering sync frenzy for %d seconds",
                        SYNC_FRENZY_SECONDS);
  });
  const std::time_t deadline = std::time(nullptr) + SYNC_FRENZY_SECONDS;
  while (sync_frenzy_pass(deadline)) {
  }
  // The handlers stay installed: a signal that comes from here on, even while
  // the process exits, still has its line, after this one.
  log_from_main([] { __android_log_print(TARNEL_LOG_PRIO, TARNEL_LOG_TAG, "exited sync frenzy"); });
}
