// The handler for the tool's signals. Logging is not async-signal-safe, so the
// handler only records its run; the main loop turns the record into log lines.
#pragma once

#include <csignal>

// Signals the tool handles, in installation order. 19 cannot be caught; its
// installation fails and that is ignored.
constexpr int TARNEL_SIGNALS[] = {1, 2, 6, 15, 18, 19, 30, 31};

extern "C" {
// The installed handler, exported under its plain name.
__attribute__((visibility("default"))) void signal_ignore(int sig);
}

// Installs signal_ignore for `sig`: stays installed, interrupted calls restart.
// Returns sigaction's result.
int install_signal_ignore(int sig);

// Logs one "received signal %d" line for every handler run not yet logged, in
// the order the handlers ran (signal_record.h). Main-line code only, never
// from a handler.
void log_received_signals();

// Blocks every signal of the table, so that no handler run can follow the
// last log_received_signals(). Returns the mask it replaced.
sigset_t block_tarnel_signals();

// Lets the signals that came while the table was blocked run the handler, by
// restoring `before` (from block_tarnel_signals) for a moment.
void run_blocked_signals(const sigset_t& before);
