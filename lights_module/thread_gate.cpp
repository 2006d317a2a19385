#include "thread_gate.h"

#include <errno.h>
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
// What a thread calls itself once it has no start left, while it exits.
constexpr const char* ended_thread_name = "lights-ended";

pthread_once_t gates_once = PTHREAD_ONCE_INIT;

void init_gate(thread_gate& gate) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Half-second steps must not stretch or shrink with wall-clock changes.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&gate.changed, &attr);
  pthread_condattr_destroy(&attr);
}

void init_gates() {
  pthread_once(&gates_once, [] {
    init_gate(battery_gate);
    init_gate(alt_led_gate);
  });
}

timespec half_second_after(const timespec& from) {
  timespec t = from;
  t.tv_nsec += half_second_ns;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_nsec -= 1000000000L;
    t.tv_sec += 1;
  }
  return t;
}

// A created thread's first start travels as its argument, never null (the
// epoch is never 0); a body called directly gets null.
void* token_to_arg(uint32_t token) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(token));
}

uint32_t arg_to_token(void* arg) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
}

// Under the gate's mutex: the oldest queued start, if any. A superseded one
// gets an epoch already past, so that its run ends at once.
bool pop_queued(thread_gate& gate, uint32_t* token) {
  if (gate.queued_superseded > 0) {
    --gate.queued_superseded;
    *token = gate.epoch - 1 != 0 ? gate.epoch - 1 : UINT32_MAX;
    return true;
  }
  if (gate.queued_current) {
    gate.queued_current = false;
    *token = gate.epoch;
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
  if (gate.queued_current) {
    gate.queued_current = false;
    if (gate.queued_superseded < UINT32_MAX) ++gate.queued_superseded;
  }
  gate.run->store(0);
  pthread_mutex_unlock(&gate.mutex);
}

void gate_request(thread_gate& gate, thread_record& record) {
  init_gates();
  pthread_mutex_lock(&gate.mutex);
  gate.queued_current = true;
  pthread_mutex_unlock(&gate.mutex);
  record.recorded = true;
}

int gate_start_queued(thread_gate& gate) {
  init_gates();
  int result = 0;
  for (;;) {
    uint32_t token = 0;
    pthread_mutex_lock(&gate.mutex);
    if (gate.settling > 0) {
      // That thread takes what is queued; a waiting one looks now whether
      // its own start is still current.
      pthread_cond_broadcast(&gate.changed);
      pthread_mutex_unlock(&gate.mutex);
      return result;
    }
    const bool start = pop_queued(gate, &token);
    if (start) ++gate.settling;
    pthread_mutex_unlock(&gate.mutex);
    if (!start) return result;
    const int rc = create_thread(gate, token);
    if (rc == 0) return result;
    // That start is lost, as a failed creation loses it; any queued after
    // it still get a thread.
    pthread_mutex_lock(&gate.mutex);
    --gate.settling;
    pthread_mutex_unlock(&gate.mutex);
    result = -rc;
  }
}

gate_runs::gate_runs(thread_gate& gate, void* arg)
    : gate_(gate), created_(arg != nullptr), token_(arg_to_token(arg)) {
  init_gates();
  if (created_) pthread_setname_np(pthread_self(), gate_.thread_name);
}

bool gate_runs::next() {
  pthread_mutex_lock(&gate_.mutex);
  bool more = false;
  if (first_) {
    first_ = false;
    if (!created_) token_ = gate_.epoch;
    more = true;
  } else if (created_) {
    more = pop_queued(gate_, &token_);
    if (!more) {
      // Renamed before it is counted out: a thread created from now on never
      // makes one too many of its kind, even while this one is still ending.
      pthread_setname_np(pthread_self(), ended_thread_name);
      --gate_.settling;
    }
  }
  pthread_mutex_unlock(&gate_.mutex);
  return more;
}

bool gate_runs::enter() {
  pthread_mutex_lock(&gate_.mutex);
  timespec step_end{};
  clock_gettime(CLOCK_MONOTONIC, &step_end);
  bool entered = false;
  // Superseded: an arbitration has run since this start was asked for.
  while (token_ == gate_.epoch) {
    int32_t idle = 0;
    if (gate_.busy->compare_exchange_strong(idle, 1)) {
      // Under the gate's mutex, so that no stop can fall between the epoch
      // test and raising the flag.
      gate_.run->store(1);
      entered = true;
      if (created_) --gate_.settling;
      break;
    }
    // Wait out the half-second step; a stop or a new start only ends it
    // early to see whether this start is superseded.
    step_end = half_second_after(step_end);
    while (token_ == gate_.epoch &&
           pthread_cond_timedwait(&gate_.changed, &gate_.mutex, &step_end) != ETIMEDOUT) {
    }
  }
  pthread_mutex_unlock(&gate_.mutex);
  return entered;
}

void gate_runs::loop_done() {
  if (!created_) return;
  pthread_mutex_lock(&gate_.mutex);
  ++gate_.settling;
  pthread_mutex_unlock(&gate_.mutex);
}

void gate_runs::leave() {
  gate_.busy->store(0);
}

void pause_for(long seconds, long nanoseconds) {
  timespec pause{};
  pause.tv_sec = seconds;
  pause.tv_nsec = nanoseconds;
  nanosleep(&pause, nullptr);
}
