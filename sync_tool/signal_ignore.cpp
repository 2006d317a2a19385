#include "signal_ignore.h"

#include <cerrno>
#include <csignal>

#include "signal_lines.h"

extern "C" void signal_ignore(int sig) {
  const int saved_errno = errno;
  signal_line_from_handler(sig);
  install_signal_ignore(sig);
  errno = saved_errno;
}

int install_signal_ignore(int sig) {
  // BSD semantics: no SA_RESETHAND, and SA_RESTART for interrupted calls.
  // The mask keeps the table's other signals waiting while a run writes its
  // line, as the signal itself waits: runs never nest, so each takes its
  // place in the order of lines whole, and none waits longer than one log
  // call.
  struct sigaction action {};
  action.sa_handler = signal_ignore;
  sigemptyset(&action.sa_mask);
  for (int table_sig : TARNEL_SIGNALS) sigaddset(&action.sa_mask, table_sig);
  action.sa_flags = SA_RESTART;
  return sigaction(sig, &action, nullptr);
}
