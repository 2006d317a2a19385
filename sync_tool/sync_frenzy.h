// The sync tool's main routine and its one pass, split so that a pass can be
// measured on its own.
#pragma once

#include <ctime>

// Length of the sync loop in whole seconds of the wall clock.
constexpr int SYNC_FRENZY_SECONDS = 35;

// Log tag and priority (info) of every line the tool writes.
constexpr const char* TARNEL_LOG_TAG = "tarnel";
constexpr int TARNEL_LOG_PRIO = 4;

// Installs the handlers, syncs until the deadline and logs the exit.
void run_sync_frenzy();

// One pass of the loop: reads the clock; before `deadline`, logs "sync" (and
// the lines of signals that came during that call) and syncs, then returns
// true. At or past it, returns false without doing anything else.
bool sync_frenzy_pass(std::time_t deadline);
