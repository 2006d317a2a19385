// Start, hand-over and stop of one kind of indicator thread.
//
// At most one thread of a kind runs its loop at a time: a newer one waits, in
// half-second steps, for the busy guard that the older one holds until it
// leaves its loop. Every arbitration supersedes all threads started before
// it; a superseded thread that has not entered its loop sees so at its next
// half-second step and leaves.
//
// However fast requests come, at most two threads of a kind are alive, one
// in its loop and one starting or leaving, and no request ever waits for
// one: a start asked for while a thread of the kind is starting or leaving
// is queued, and that thread runs it next instead of ending. A stop wakes no
// thread, so a burst of requests wakes none per request, and creates one
// only when no thread of the kind is starting or leaving. Threads are
// created after lights_lock is released.
#ifndef DREVIN_LIGHTS_THREAD_GATE_H
#define DREVIN_LIGHTS_THREAD_GATE_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "module_state.h"

struct thread_gate {
  const char* thread_name;        // shown by ps -T and in traces
  void* (*body)(void*);           // the kind's thread entry
  std::atomic<int32_t>* run;      // the kind's run flag
  std::atomic<int32_t>* busy;     // the kind's busy guard
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t step{};          // never signalled: half-second waits; monotonic clock
  uint32_t epoch = 1;             // stops so far (never 0); under mutex
  int settling = 0;               // threads starting or leaving a run; under mutex
  // Starts asked for and not yet run by a thread, oldest first: some that a
  // later stop has already superseded, then the newest. Under mutex.
  uint32_t queued_superseded = 0;
  bool queued_newest = false;
  uint32_t newest_token = 0;
};

extern thread_gate battery_gate;
extern thread_gate alt_led_gate;

// Supersedes every thread of this kind started so far and clears its run
// flag. Called by the arbitration with lights_lock held.
void gate_stop(thread_gate& gate);

// Asks for a thread of this kind carrying the current epoch and records it
// in `record`. Cheap: the thread is made by gate_start_queued().
void gate_request(thread_gate& gate, thread_record& record);

// Creates a thread for the oldest queued start unless a thread of the kind
// is starting or leaving, which will run it. Returns 0, or the negated errno
// of a failed creation.
int gate_start_queued(thread_gate& gate);

// First thing a thread body does: names a started thread, once for all
// the runs it makes.
void gate_thread_begin(thread_gate& gate, void* arg);

// Waits for the busy guard in half-second steps. Returns true with the guard
// taken and the run flag raised again; false, without the guard, once an
// arbitration has run since this thread was started.
bool gate_enter(thread_gate& gate, void* arg);

// Says that the thread has left its loop (it still holds the guard).
void gate_loop_done(thread_gate& gate, void* arg);

// Releases the busy guard.
void gate_leave(thread_gate& gate);

// Last thing a thread body does on every run: returns the argument of a
// queued start for the thread to run next, or null when it is to end (and
// counts it out). Null for a body called directly (null argument).
void* gate_next_run(thread_gate& gate, void* arg);

// Sleeps once; a pause cut short by a signal is not resumed.
void pause_for(long seconds, long nanoseconds);

#endif
