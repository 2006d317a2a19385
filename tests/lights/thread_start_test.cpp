// Starts of the indicator threads: a start survives another start's failed
// thread creation, and a start whose busy guard is free tries it at once.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "lights_fixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::lights_test;

// The module's thread creations pass through the test executable's own
// pthread_create (below), exported like the nanosleep watch. Armed, the next
// creation of a module thread waits until released and then fails.
std::atomic<void* (*)(void*)> fail_body{nullptr};
std::atomic<bool> failing_creation_waits{false};
std::atomic<bool> release_failing_creation{false};

using pthread_create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(
    pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
  static const auto real = reinterpret_cast<pthread_create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
  void* (*armed)(void*) = body;
  if (fail_body.compare_exchange_strong(armed, nullptr)) {
    failing_creation_waits.store(true);
    while (!release_failing_creation.load()) std::this_thread::sleep_for(1ms);
    return EAGAIN;
  }
  return real(thread, attr, body, arg);
}

namespace {

class ThreadStart : public lights_test {
 protected:
  void* (*body(const char* name))(void*) {
    return reinterpret_cast<void* (*)(void*)>(module_symbol(name));
  }
};

// One caller's creation fails while a second request supersedes its start:
// the second request's start is queued behind the failing one and must not
// be stranded with no thread to run it.
TEST_F(ThreadStart, FailedCreationLeavesTheNewestStartToAThread) {
  bench().set_status("Charging\n");
  light_device_t* battery = open_light("battery");
  fail_body.store(body("battery_level_check"));

  std::thread first([&] { EXPECT_EQ(set(battery, 0xFF00FF00), 0); });
  for (int i = 0; i < 5000 && !failing_creation_waits.load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(failing_creation_waits.load()) << "the first request never created its watcher";
  const size_t from = mark();
  ASSERT_EQ(set(battery, 0xFF00FF00), 0);  // while the first creation is pending
  release_failing_creation.store(true);
  first.join();

  // The second start runs: a watcher thread reads the status.
  EXPECT_NE(first_thread_event(sandbox::op::read, from, 3s).tid, 0)
      << "no watcher ran after the failed creation";
}

// The alternating thread X is in its 2 s pause when a request (A1) starts Y,
// which waits for X's guard in half-second steps. X leaves; before Y's next
// step, a request A2 comes. A2's run must take the free guard at once, as a
// thread created by A2 would, not at Y's next step.
//
// The scenario needs A2 between X's leaving and Y's next step, a window of
// about 350 ms. Where load delays the test past it, Y runs A1's start
// before A2 and A2 stops it after one pass: that attempt shows nothing, is
// told apart by the thread's missing second pass, and is played again.
TEST_F(ThreadStart, StartWithAFreeGuardBeginsAtOnce) {
  light_device_t* battery = open_light("battery");
  light_device_t* notifications = open_light("notifications");
  const pid_t caller = gettid();
  const int baseline = testsupport::live_threads();

  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_EQ(set(notifications, 0xFF0000FF), 0);
    const size_t x_from = mark();
    ASSERT_EQ(set(battery, 0xFFFF0000), 0);
    const sandbox::event x_write = first_thread_event(sandbox::op::write, x_from, 4s);
    ASSERT_NE(x_write.tid, 0) << "no alternating thread wrote";
    ASSERT_TRUE(testsupport::wait_for_pause(x_write.tid, 2s, 3s));

    // Y tries the guard at once and every 0.5 s after: 150 ms before X's
    // pause ends and 350 ms after it.
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(x_write.mono_ns + 350'000'000)));
    const size_t a1 = mark();
    ASSERT_EQ(set(battery, 0xFFFF0000), 0);
    const std::string x_task = "/proc/self/task/" + std::to_string(x_write.tid);
    for (int i = 0; i < 4000 && access(x_task.c_str(), F_OK) == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_NE(access(x_task.c_str(), F_OK), 0) << "the superseded thread did not end";

    const size_t a2 = mark();
    ASSERT_EQ(set(battery, 0xFFFF0000), 0);
    const auto a2_writes = bench().writes(a2);
    ASSERT_FALSE(a2_writes.empty());
    const sandbox::event run = first_thread_event(sandbox::op::write, a2, 4s);
    ASSERT_NE(run.tid, 0) << "no alternating thread wrote after A2";
    // Y ran A1's start if it wrote before A2 was done, or if the pass after
    // A2 has no second one 2 s later, as A2's own run would.
    bool a1_ran = false;
    for (const auto& e : bench().writes(a1)) {
      if (e.seq > a2_writes.back().seq) break;
      a1_ran |= e.tid != caller;
    }
    bool second_pass = false;
    bench().wait_until(
        [&](const std::vector<sandbox::event>& events) {
          for (const auto& e : events) {
            second_pass |= e.what == sandbox::op::write && e.tid == run.tid &&
                           e.mono_ns >= run.mono_ns + 2'000'000'000;
          }
          return second_pass;
        },
        3s, static_cast<size_t>(run.seq) + 1);
    if (!a1_ran && second_pass) {
      const int64_t late = run.mono_ns - a2_writes.back().mono_ns;
      EXPECT_GE(late, 0);
      EXPECT_LT(late, 50'000'000) << "A2's run began " << late / 1000000 << " ms after A2";
      std::printf("attempt %d: A2's run began %.1f ms after A2\n", attempt, static_cast<double>(late) / 1e6);
      return;
    }
    std::printf("attempt %d: Y ran A1's start before A2 came; played again\n", attempt);
    ASSERT_EQ(set(battery, 0), 0);
    ASSERT_EQ(set(notifications, 0), 0);
    ASSERT_TRUE(testsupport::wait_for_threads(baseline, 6s));
  }
  FAIL() << "in three attempts A2 never came between X's leaving and Y's next step";
}

}  // namespace
