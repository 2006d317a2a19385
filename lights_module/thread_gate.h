// Start, hand-over and stop of one kind of indicator thread.
//
// Each start asked for by an arbitration runs once, on a thread of its kind:
// it waits, in half-second steps, for the busy guard that an older run holds
// until it leaves its loop, then runs its loop. Every arbitration supersedes
// every start made before it; a superseded start that has not entered its
// loop ends its run at once, without a pass.
//
// No request waits for a thread, and however fast requests come a kind has
// at most two threads running: one in its loop, and one starting or leaving
// a run. A start asked for while a thread of the kind is starting or leaving
// is queued, and that thread runs it next (and at once, if the guard is
// free) instead of a new thread being made; otherwise a thread is created,
// after lights_lock is released. A thread with no start left calls itself
// "lights-ended" and exits; for that moment it is alive beside the two.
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
  pthread_cond_t changed{};       // a start or stop came; monotonic clock
  // The rest is under mutex.
  uint32_t epoch = 1;             // stops so far (never 0)
  int settling = 0;               // threads starting or leaving a run
  // Starts queued for a settling thread, oldest first: some that a later
  // stop has already superseded, then at most one of the current epoch.
  uint32_t queued_superseded = 0;
  bool queued_current = false;
};

extern thread_gate battery_gate;
extern thread_gate alt_led_gate;

// Supersedes every start of this kind made so far and clears its run flag.
// Called by the arbitration with lights_lock held.
void gate_stop(thread_gate& gate);

// Queues a start of this kind for the current epoch and records it in
// `record`. Cheap: gate_start_queued() hands it to a thread.
void gate_request(thread_gate& gate, thread_record& record);

// Hands the queued starts to a thread: wakes a settling thread to take them,
// or creates one. Returns 0, or the negated errno of a failed creation (that
// start is lost; the ones queued after it still get a thread).
int gate_start_queued(thread_gate& gate);

// One thread's runs. A created thread runs every start handed to it; the
// body called directly (null argument) runs once, as a start of the
// current epoch.
class gate_runs {
 public:
  gate_runs(thread_gate& gate, void* arg);
  // Takes the next start; false when none is left and the thread is to end.
  bool next();
  // Waits for the busy guard. True with the guard taken and the run flag
  // raised; false, without the guard, once the start is superseded.
  bool enter();
  // Says that the run has left its loop; it still holds the guard.
  void loop_done();
  // Releases the busy guard.
  void leave();

 private:
  thread_gate& gate_;
  const bool created_;
  bool first_ = true;
  uint32_t token_ = 0;
};

// Sleeps once; a pause cut short by a signal is not resumed.
void pause_for(long seconds, long nanoseconds);

#endif
