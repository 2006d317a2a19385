#include "thread_steps.h"

#include "thread_marks.h"

#include <limits.h>
#include <pthread.h>
#include <time.h>

std::atomic<uint32_t> arbitrations{1};

namespace {

// The threads only log and write small attributes. A small fixed stack keeps
// many waiting threads affordable in a 32-bit process.
constexpr size_t thread_stack_size = 64 * 1024;
constexpr long half_second_ns = 500000000L;

}  // namespace

void count_arbitration() {
  uint32_t next = arbitrations.load() + 1;
  if (next == 0) next = 1;
  arbitrations.store(next);
}

int create_indicator_thread(void* (*body)(void*), thread_record& record) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nothing ever joins these threads.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  size_t stack_size = thread_stack_size;
  const long stack_min = PTHREAD_STACK_MIN;
  if (stack_min > 0 && stack_size < static_cast<size_t>(stack_min)) {
    stack_size = static_cast<size_t>(stack_min);
  }
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  void* const started = reinterpret_cast<void*>(static_cast<uintptr_t>(arbitrations.load()));
  const int rc = pthread_create(&thread, &attr, body, started);
  pthread_attr_destroy(&attr);
  if (rc != 0) return -rc;
  record.recorded = true;
  return 0;
}

uint32_t thread_start_count(void* arg, const char* thread_name) {
  if (arg == nullptr) return arbitrations.load();
  // Shown by ps -T and in traces; a direct call keeps its caller's name.
  pthread_setname_np(pthread_self(), thread_name);
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
}

void take_busy_guard(std::atomic<int32_t>& busy) {
  int32_t idle = 0;
  // The last test and the take are one step: two waiting threads never both
  // enter their loop.
  for (;;) {
    THREAD_MARK("guard test and take");
    if (busy.compare_exchange_strong(idle, 1)) break;
    idle = 0;
    pause_for(0, half_second_ns);
  }
}

void raise_run_flag(std::atomic<int32_t>& run, uint32_t started) {
  if (arbitrations.load() != started) return;
  THREAD_MARK("run flag raise");
  run.store(1);
  // An arbitration counts itself before it clears the flag. One that came
  // between the test above and the raise may have cleared it first: lower
  // it again. Only the guard's holder reads the flag, so the moment it was
  // up is never acted on.
  THREAD_MARK("run flag second test");
  if (arbitrations.load() != started) run.store(0);
}

void pause_for(long seconds, long nanoseconds) {
  timespec pause{};
  pause.tv_sec = seconds;
  pause.tv_nsec = nanoseconds;
  nanosleep(&pause, nullptr);
}
