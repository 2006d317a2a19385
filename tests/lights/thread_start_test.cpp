// Starts of the indicator threads: each start creates one thread, from the
// caller's thread, inside its request and under the module lock; every
// thread ends after the last request; the backlight and buttons wait for the
// module lock like the indicator.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "lights_fixture.h"
#include "virtual_clock.h"

namespace {

using namespace std::chrono_literals;
using testsupport::count_log;
using testsupport::lights_test;

// The module's attribute writes pass through the test executable's own
// write() (exported, like the clock's functions). Armed, the next write to
// amber's brightness waits until released.
std::atomic<bool> hold_amber_write{false};
std::atomic<bool> amber_write_held{false};
std::atomic<bool> release_amber_write{false};

// The file behind the path as the kernel names it: on its own nodes, the
// device's folder under /sys/devices that the class link leads to.
bool writes_amber(int fd) {
  static const std::string amber = [] {
    char* real = realpath("/sys/class/leds/amber/brightness", nullptr);
    std::string path = real != nullptr ? real : "";
    free(real);
    return path;
  }();
  char path[PATH_MAX] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
  return n > 0 && std::string(path, static_cast<size_t>(n)) == amber;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* buf, size_t n) {
  using write_fn = ssize_t (*)(int, const void*, size_t);
  static const auto real = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
  if (hold_amber_write.load() && writes_amber(fd)) {
    hold_amber_write.store(false);
    amber_write_held.store(true);
    while (!release_amber_write.load()) std::this_thread::sleep_for(1ms);
  }
  return real(fd, buf, n);
}

namespace {

void* (*held_body)(void*) = nullptr;
std::atomic<bool> creation_held{false};
std::atomic<bool> release_creation{false};
void* (*failing_body)(void*) = nullptr;

int holding_hook(void* (*body)(void*)) {
  if (body == failing_body) {
    failing_body = nullptr;
    return EAGAIN;
  }
  if (body == held_body) {
    held_body = nullptr;
    creation_held.store(true);
    while (!release_creation.load()) std::this_thread::sleep_for(1ms);
  }
  return 0;
}

bool wait_real(const std::function<bool()>& pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

class ThreadStart : public lights_test {
 protected:
  void* (*body(const char* name))(void*) {
    return reinterpret_cast<void* (*)(void*)>(module_symbol(name));
  }

  // Requests the light `waiting` from a thread of its own while `holding`
  // is held inside the module (`held`) until `release` is set: the request
  // must wait for the module lock, and write only once the hold is over.
  void expect_request_waits(light_device_t* waiting, sandbox::attr written,
                            const std::function<void()>& holding, const std::atomic<bool>& held,
                            std::atomic<bool>& release) {
    std::thread holder(holding);
    ASSERT_TRUE(wait_real([&] { return held.load(); })) << "the holding request was never held";
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread request([&] {
      tid = gettid();
      EXPECT_EQ(set(waiting, 0x00FFFFFF), 0);
      done = true;
    });
    // Waiting for the module lock, or done without it.
    wait_real([&] { return done.load() || (tid.load() != 0 && vclock::waits_for_module_lock(tid)); });
    EXPECT_FALSE(done.load()) << "the request went ahead while the module lock was held";
    bool written_early = false;
    for (const auto& e : bench().writes()) written_early |= e.which == written;
    EXPECT_FALSE(written_early) << sandbox::attr_name(written) << " written during the hold";
    const size_t released = mark();
    release.store(true);
    request.join();
    holder.join();
    EXPECT_TRUE(done.load());
    bool written_after = false;
    for (const auto& e : bench().writes(released)) written_after |= e.which == written;
    EXPECT_TRUE(written_after) << sandbox::attr_name(written) << " never written";
  }
};

// Holds made from other threads: the real clock.
class ThreadStartOnRealClock : public ThreadStart {
 protected:
  bool on_real_clock() const override { return true; }
  void SetUp() override {
    ThreadStart::SetUp();
    vclock::watch_module(testsupport::lights_module());
    vclock::set_create_hook(holding_hook);
  }
};

TEST_F(ThreadStart, EachStartCreatesOneThreadFromTheCallerInsideItsCallUnderTheLock) {
  bench().set_status("Charging\n");
  light_device_t* battery = open_light("battery");
  light_device_t* notifications = open_light("notifications");
  vclock::set_create_hook(holding_hook);

  // The number of creations `request` makes, each checked as one start of
  // `expected` from this thread, at this moment, under the module lock.
  auto creations_by = [&](const std::function<void()>& request, void* (*expected)(void*)) {
    const size_t before = vclock::creations().size();
    const int64_t asked = now();
    request();
    const auto made = vclock::creations();
    for (size_t i = before; i < made.size(); ++i) {
      EXPECT_EQ(made[i].body, expected);
      EXPECT_EQ(made[i].creator, gettid()) << "created by the caller's thread";
      EXPECT_TRUE(made[i].creator_holds_module_lock) << "created under the module lock";
      EXPECT_EQ(made[i].at_ns, asked);
    }
    return made.size() - before;
  };

  EXPECT_EQ(creations_by([&] { set(notifications, 0xFF0000FF); }, nullptr), 0u) << "alone";
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(creations_by([&] { set(battery, 0xFFFF0000); }, body("alt_led_handle")), 1u)
        << "dual request " << i;
    run_for(50ms);
  }
  // A failed creation loses that start only: the call still returns 0, and
  // the next request creates a thread again.
  failing_body = body("alt_led_handle");
  EXPECT_EQ(creations_by([&] { EXPECT_EQ(set(battery, 0xFFFF0000), 0); }, body("alt_led_handle")),
            1u);
  EXPECT_EQ(vclock::creations().back().result, EAGAIN);
  EXPECT_EQ(creations_by([&] { set(battery, 0xFFFF0000); }, body("alt_led_handle")), 1u);

  EXPECT_EQ(creations_by([&] { set(notifications, 0); }, nullptr), 0u) << "red battery alone";
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(creations_by([&] { set(battery, 0xFF00FF00); }, body("battery_level_check")), 1u)
        << "charging request " << i;
    run_for(50ms);
  }
  EXPECT_EQ(count_log("lights", "start_battery_thread: start thread"), 6u);
}

// The alternating thread's creation held inside a dual request: a button
// request waits for the module lock until the creation is over.
TEST_F(ThreadStartOnRealClock, HeldCreationMakesAButtonsRequestWait) {
  light_device_t* battery = open_light("battery");
  light_device_t* notifications = open_light("notifications");
  light_device_t* buttons = open_light("buttons");
  ASSERT_EQ(set(notifications, 0xFF0000FF), 0);
  held_body = body("alt_led_handle");
  expect_request_waits(
      buttons, sandbox::attr::button_brightness,
      [&] { EXPECT_EQ(set(battery, 0xFFFF0000), 0); }, creation_held, release_creation);
}

// An indicator request held inside its attribute write: a backlight request
// waits for the module lock until that write is over.
TEST_F(ThreadStartOnRealClock, SlowIndicatorWriteMakesABacklightRequestWait) {
  light_device_t* notifications = open_light("notifications");
  light_device_t* backlight = open_light("backlight");
  hold_amber_write.store(true);
  expect_request_waits(
      backlight, sandbox::attr::lcd_brightness,
      [&] { EXPECT_EQ(set(notifications, 0xFFFF0000), 0); }, amber_write_held,
      release_amber_write);
}

// A burst of requests from four callers, every one of which starts a
// thread: the battery stays green while charging (a watcher each time) and
// the notification flips on and off (the alternating thread while it is
// on). After the last request no module thread reads or writes, every
// watcher says it is done, and every thread has ended within the longest
// pause (5 s and 1 ns) and one half-second step.
TEST_F(ThreadStart, EveryThreadEndsAfterABurst) {
  constexpr int callers = 4;
  constexpr int per_caller = 60;
  bench().set_status("Charging\n");
  light_device_t* battery = open_light("battery");
  light_device_t* notifications = open_light("notifications");

  std::atomic<int> finished{0};
  for (int w = 0; w < callers; ++w) {
    vclock::spawn([&, w] {
      for (int i = 0; i < per_caller; ++i) {
        if (w % 2 == 0) {
          EXPECT_EQ(set(battery, 0xFF00FF00), 0);
        } else {
          EXPECT_EQ(set(notifications, (i % 2) != 0 ? 0xFF0000FFu : 0u), 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10 + 7 * w));
      }
      ++finished;
    });
  }
  int peak = 0;
  ASSERT_TRUE(vclock::advance_until(
      [&] {
        peak = std::max(peak, vclock::threads_alive());
        return finished.load() == callers;
      },
      now() + 10'000'000'000))
      << vclock::describe();
  std::printf("most threads alive on the clock at once: %d\n", peak);
  EXPECT_GT(peak, 2 * callers) << "the burst should have piled up waiting threads";

  const size_t last = mark();
  ASSERT_EQ(set(notifications, 0), 0);
  ASSERT_EQ(set(battery, 0), 0);
  const int64_t stopped = now();
  EXPECT_TRUE(vclock::advance_until([] { return vclock::threads_alive() == 0; },
                                    stopped + testsupport::threads_end_within_ns))
      << "threads alive 5.5 s after the last request:\n"
      << vclock::describe();
  for (const auto& e : bench().events(last)) {
    if (e.what == sandbox::op::read || e.what == sandbox::op::write) {
      EXPECT_EQ(e.tid, gettid()) << sandbox::op_name(e.what) << " of "
                                 << sandbox::attr_name(e.which) << " by a stopped thread";
    }
  }
  EXPECT_EQ(count_log("lights", "battery_level_check: done with thread"),
            count_log("lights", "start_battery_thread: start thread"));
}

}  // namespace
