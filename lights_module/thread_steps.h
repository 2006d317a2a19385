// The steps the battery watcher and the alternating thread share: their
// creation, the half-second wait for a busy guard, the run flag raised only by
// a thread no arbitration has stopped, and the pauses.
#ifndef DREVIN_LIGHTS_THREAD_STEPS_H
#define DREVIN_LIGHTS_THREAD_STEPS_H

#include <stdint.h>

#include <atomic>

#include "module_state.h"

// Arbitrations so far, counted under lights_lock before the run flags are
// cleared. Never 0, so that a start's count can travel as a non-null thread
// argument.
extern std::atomic<uint32_t> arbitrations;

// Counts one arbitration: every thread started before it is superseded.
// Caller holds lights_lock.
void count_arbitration();

// Creates a detached thread running `body`, handing it the current
// arbitration count, and records it in `record`. Returns 0, or the negated
// error of the failed creation (nothing is recorded then).
int create_indicator_thread(void* (*body)(void*), thread_record& record);

// What a body does first: names a created thread and returns the arbitration
// count it was started under. A body called directly (null argument) counts
// as started by the latest arbitration.
uint32_t thread_start_count(void* arg, const char* thread_name);

// Waits while `busy` is taken, in sleeps of half a second, then takes it by
// compare-and-exchange.
void take_busy_guard(std::atomic<int32_t>& busy);

// Raises `run` unless an arbitration has run since `started`, which leaves it
// as that arbitration left it: cleared.
void raise_run_flag(std::atomic<int32_t>& run, uint32_t started);

// Sleeps once; a pause cut short by a signal is not resumed.
void pause_for(long seconds, long nanoseconds);

#endif
