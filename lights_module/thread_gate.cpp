#include "thread_gate.h"

#include <limits.h>
#include <stdint.h>
#include <time.h>

#include "indicator_threads.h"

thread_gate battery_gate{"lights-battery", battery_level_check, &battery_thread_run,
                         &battery_thread_busy};
thread_gate alt_led_gate{"lights-alt-led", alt_led_handle, &alt_led_thread_run,
                         &alt_led_thread_busy};

namespace {

// The threads only log and write small attributes.
constexpr size_t thread_stack_size = 256 * 1024;
constexpr long half_second_ns = 500000000L;
// What a thread calls itself between its last run and its end, when it no
// longer counts as one of its kind.
constexpr const char* ended_thread_name = "lights-ended";

pthread_once_t gates_once = PTHREAD_ONCE_INIT;

void init_gate(thread_gate& gate) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Half-second steps must not stretch or shrink with wall-clock changes.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&gate.step, &attr);
  pthread_condattr_destroy(&attr);
}

void init_gates() {
  pthread_once(&gates_once, [] {
    init_gate(battery_gate);
    init_gate(alt_led_gate);
  });
}

timespec monotonic_after(const timespec& from, long nanoseconds) {
  timespec t = from;
  t.tv_nsec += nanoseconds;
  while (t.tv_nsec >= 1000000000L) {
    t.tv_nsec -= 1000000000L;
    t.tv_sec += 1;
  }
  return t;
}

timespec monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// The epoch a thread was started in travels as its argument; a thread body
// called directly (null argument) belongs to the current epoch.
void* token_to_arg(uint32_t epoch) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(epoch));
}

uint32_t arg_to_token(void* arg) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
}

// Under the gate's mutex: the oldest queued start, if any. A superseded one
// gets an epoch already past, so that it leaves at once.
bool pop_queued(thread_gate& gate, uint32_t* token) {
  if (gate.queued_superseded > 0) {
    --gate.queued_superseded;
    *token = gate.epoch - 1 != 0 ? gate.epoch - 1 : UINT32_MAX;
    return true;
  }
  if (gate.queued_newest) {
    gate.queued_newest = false;
    *token = gate.newest_token;
    return true;
  }
  return false;
}

int create_thread(thread_gate& gate, uint32_t token) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  size_t stack_size = thread_stack_size;
  const long stack_min = PTHREAD_STACK_MIN;
  if (stack_min > 0 && stack_size < static_cast<size_t>(stack_min)) {
    stack_size = static_cast<size_t>(stack_min);
  }
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, gate.body, token_to_arg(token));
  pthread_attr_destroy(&attr);
  return rc;
}

}  // namespace

void gate_stop(thread_gate& gate) {
  init_gates();
  pthread_mutex_lock(&gate.mutex);
  if (++gate.epoch == 0) gate.epoch = 1;
  gate.run->store(0);
  pthread_mutex_unlock(&gate.mutex);
}

void gate_request(thread_gate& gate, thread_record& record) {
  init_gates();
  pthread_mutex_lock(&gate.mutex);
  if (gate.queued_newest && gate.queued_superseded < UINT32_MAX) ++gate.queued_superseded;
  gate.queued_newest = true;
  gate.newest_token = gate.epoch;
  pthread_mutex_unlock(&gate.mutex);
  record.recorded = true;
}

int gate_start_queued(thread_gate& gate) {
  init_gates();
  uint32_t token = 0;
  pthread_mutex_lock(&gate.mutex);
  const bool start = gate.settling == 0 && pop_queued(gate, &token);
  if (start) ++gate.settling;
  pthread_mutex_unlock(&gate.mutex);
  if (!start) return 0;
  const int rc = create_thread(gate, token);
  if (rc != 0) {
    // That start is lost, as a failed creation is; the rest stay queued for
    // the next request.
    pthread_mutex_lock(&gate.mutex);
    --gate.settling;
    pthread_mutex_unlock(&gate.mutex);
    return -rc;
  }
  return 0;
}

void gate_thread_begin(thread_gate& gate, void* arg) {
  if (arg != nullptr) pthread_setname_np(pthread_self(), gate.thread_name);
}

bool gate_enter(thread_gate& gate, void* arg) {
  init_gates();
  pthread_mutex_lock(&gate.mutex);
  const uint32_t token = arg != nullptr ? arg_to_token(arg) : gate.epoch;
  timespec step_end = monotonic_now();
  bool entered = false;
  for (;;) {
    // Superseded: an arbitration has run since this thread was started.
    if (token != gate.epoch) break;
    int32_t idle = 0;
    if (gate.busy->compare_exchange_strong(idle, 1)) {
      // Under the gate's mutex, so that no stop can fall between the epoch
      // test and raising the flag.
      gate.run->store(1);
      entered = true;
      if (arg != nullptr) --gate.settling;
      break;
    }
    // Wait out the half-second step.
    step_end = monotonic_after(step_end, half_second_ns);
    while (pthread_cond_timedwait(&gate.step, &gate.mutex, &step_end) == 0) {
    }
  }
  pthread_mutex_unlock(&gate.mutex);
  // A start queued while this thread was starting, and not superseding it,
  // has no other thread to run it.
  if (entered && arg != nullptr) gate_start_queued(gate);
  return entered;
}

void gate_loop_done(thread_gate& gate, void* arg) {
  if (arg == nullptr) return;
  pthread_mutex_lock(&gate.mutex);
  ++gate.settling;
  pthread_mutex_unlock(&gate.mutex);
}

void gate_leave(thread_gate& gate) {
  gate.busy->store(0);
}

void* gate_next_run(thread_gate& gate, void* arg) {
  if (arg == nullptr) return nullptr;
  pthread_mutex_lock(&gate.mutex);
  uint32_t token = 0;
  void* next = nullptr;
  if (pop_queued(gate, &token)) {
    next = token_to_arg(token);  // still settling: starting the next run
  } else {
    // Renamed before it is counted out: a thread created from now on never
    // makes one too many of its kind, even while this one is still ending.
    pthread_setname_np(pthread_self(), ended_thread_name);
    --gate.settling;
  }
  pthread_mutex_unlock(&gate.mutex);
  return next;
}

void pause_for(long seconds, long nanoseconds) {
  timespec pause{};
  pause.tv_sec = seconds;
  pause.tv_nsec = nanoseconds;
  nanosleep(&pause, nullptr);
}
