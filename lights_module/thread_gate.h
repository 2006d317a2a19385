// Start, hand-over and stop of one kind of indicator thread.
//
// At most one thread of a kind runs its loop at a time: a newer one waits, in
// half-second steps, for the busy guard that the older one holds until it
// leaves its loop. Every arbitration supersedes all threads started before
// it. A superseded thread that has not entered its loop leaves at once
// instead of waiting for the guard, and a start waits for superseded threads
// to leave while too many are alive: however fast requests come, the number
// of live threads stays small.
#ifndef DREVIN_LIGHTS_THREAD_GATE_H
#define DREVIN_LIGHTS_THREAD_GATE_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "module_state.h"

struct thread_gate {
  const char* thread_name;        // shown by ps -T and in traces
  std::atomic<int32_t>* run;      // the kind's run flag
  std::atomic<int32_t>* busy;     // the kind's busy guard
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t superseded{};    // signalled by every stop; monotonic clock
  pthread_cond_t thread_left{};   // signalled whenever a started thread ends
  uint32_t epoch = 1;             // stops so far (never 0); under mutex
  int alive = 0;                  // started threads not yet ended; under mutex
};

extern thread_gate battery_gate;
extern thread_gate alt_led_gate;

// Supersedes every thread of this kind started so far and clears its run
// flag. Called by the arbitration with lights_lock held.
void gate_stop(thread_gate& gate);

// Starts `body` on a new detached thread that carries the current epoch.
// Records it in `record` on success; returns 0 or a negated errno.
int gate_spawn(thread_gate& gate, void* (*body)(void*), thread_record& record);

// First thing a thread body does: names a started thread.
void gate_thread_begin(thread_gate& gate, void* arg);

// Waits for the busy guard in half-second steps. Returns true with the guard
// taken and the run flag raised again; false, without the guard, once an
// arbitration has run since this thread was started.
bool gate_enter(thread_gate& gate, void* arg);

// Releases the busy guard.
void gate_leave(thread_gate& gate);

// Last thing a thread body does: counts a started thread out.
void gate_thread_end(thread_gate& gate, void* arg);

// Sleeps once; a pause cut short by a signal is not resumed.
void pause_for(long seconds, long nanoseconds);

#endif
