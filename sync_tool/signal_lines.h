// Who writes a handled signal's "received signal N" line, and when.
//
// liblog is not re-entrant: a handler that logged while the main routine was
// inside a log call would run liblog inside itself. Every other moment is
// safe for it: outside its log calls the main routine is in time(), sync(),
// sigaction() or its own code, none of which liblog uses. So:
//  - the main routine logs only through log_from_main(), which marks the call;
//  - a handler that finds no log call in progress and no line owed writes its
//    line itself, as it runs (signal_line_from_handler);
//  - otherwise it records its run, and log_from_main() writes the owed lines
//    right after the call it interrupted, before it returns.
// Every line then comes in the order the signals came: a signal that comes
// between two log calls has its line between them, one that comes during a
// call has its line right after that call's, and one that comes once the
// main routine has returned (while the process exits) has its line then.
//
// Handlers do not nest (install_signal_ignore blocks the table's signals
// while one runs), so a handler's check and its line or record are whole
// before the next handler starts. Nothing blocks a signal for longer than
// one handler run, whose longest part is one log call; the main routine
// never blocks any.
#pragma once

#include "sync_frenzy.h"

// From the handler: writes the line now, or records the run for the main
// routine. Async-signal-safe where it logs, since it logs only when the main
// routine is outside liblog.
void signal_line_from_handler(int sig);

// Marks the main routine's log calls: while one runs, and until the lines owed
// are written, handlers record instead of logging.
void begin_main_log();
// Writes the lines owed, in order, including those of signals that come
// while it writes them, and ends the mark.
void end_main_log();

// The main routine's only way to log: `log_call` makes one liblog call, and
// the lines of the signals that came during it follow it.
template <class LogCall>
void log_from_main(LogCall log_call) {
  begin_main_log();
  log_call();
  end_main_log();
}
