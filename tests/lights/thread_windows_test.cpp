// The module's threads where they meet: each case runs under every order of
// the threads due at the same instant, then under every schedule of the
// marks of the module's test build (where a thread stops at a mark while
// the others run), the module's state put back between runs. Every
// schedule is a few hundred at most: no bound on preemptions is needed. Requests come from threads on the clock, at the instant of
// a module thread's wake-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <vector>

#include "lights_fixture.h"
#include "schedules.h"
#include "virtual_clock.h"

namespace {

using testsupport::threads_end_within_ns;
constexpr int64_t watcher_pause_ns = 5'000'000'001;

class ThreadWindows : public testsupport::lights_test {
 protected:
  void SetUp() override {
    testsupport::load_module_from(MARKED_MODULE_DIR);
    lights_test::SetUp();
    if (HasFatalFailure()) return;
    reset_ = reinterpret_cast<void (*)()>(module_symbol("marked_module_reset"));
    ASSERT_NE(reset_, nullptr) << "not the module's test build";
    battery_ = open_light("battery");
    notifications_ = open_light("notifications");
  }

  // A run starts from the module as loaded, with this status.
  void begin(const char* status) {
    reset_();
    bench().set_status(status);
    from_ = mark();
    log_from_ = testsupport::log_lines().size();
    callers_.clear();
    done_requests_.clear();
    t0_ = now();
  }

  // `color` on `device` from a thread on the clock, `at_ns` after the start.
  // Due later, it goes to sleep at once, before anything else happens now.
  void request_at(light_device_t* device, uint32_t color, int64_t at_ns) {
    vclock::spawn([this, device, color, at_ns] {
      {
        std::lock_guard<std::mutex> lock(mu_);
        callers_.insert(gettid());
      }
      const int64_t wait = t0_ + at_ns - vclock::now_ns();
      const timespec pause{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
      nanosleep(&pause, nullptr);
      EXPECT_EQ(set(device, color), 0);
      std::lock_guard<std::mutex> lock(mu_);
      done_requests_.push_back(color);
    });
    if (at_ns > 0) vclock::settle();
  }

  // What module threads read of the status, or wrote, since the start:
  // times after it and thread ids.
  std::vector<std::pair<int64_t, pid_t>> thread_events(sandbox::op what) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::pair<int64_t, pid_t>> out;
    for (const auto& e : bench().events(from_)) {
      if (e.what != what || e.tid == gettid() || callers_.count(e.tid) != 0) continue;
      if (what == sandbox::op::read && e.which != sandbox::attr::battery_status) continue;
      out.emplace_back(e.mono_ns - t0_, e.tid);
    }
    return out;
  }

  std::vector<int64_t> done_lines() {
    std::vector<int64_t> out;
    const auto lines = testsupport::log_lines();
    for (size_t i = log_from_; i < lines.size(); ++i) {
      if (lines[i].message == "battery_level_check: done with thread") out.push_back(lines[i].mono_ns - t0_);
    }
    return out;
  }

  // Ends a run: both lights off, and every module thread ended within the bound.
  void finish() {
    EXPECT_EQ(set(battery_, 0), 0);
    EXPECT_EQ(set(notifications_, 0), 0);
    EXPECT_TRUE(vclock::advance_until([] { return vclock::threads_alive() == 0; },
                                      now() + threads_end_within_ns))
        << vclock::describe();
  }

  // Runs `run` under every order of its ties, then every schedule of its marks.
  void explore(const std::string& name, const std::function<void()>& run) {
    if (testsupport::explore(name, -1, run).complete) testsupport::explore(name, testsupport::every_schedule, run);
  }

  void (*reset_)() = nullptr;
  light_device_t* battery_ = nullptr;
  light_device_t* notifications_ = nullptr;
  std::mutex mu_;
  std::set<pid_t> callers_;
  std::vector<uint32_t> done_requests_;  // the callers' colours, in the order their requests ended
  size_t from_ = 0;
  size_t log_from_ = 0;
  int64_t t0_ = 0;
};

// The older alternating thread X wakes at +2 s, stopped by a request at +1 s
// whose new thread waits in half-second steps: one of them meets X's
// wake-up. The new thread takes over there, or at its next step, and X
// never writes again.
TEST_F(ThreadWindows, AlternationHandOverAtTheOlderThreadsWakeUp) {
  std::set<int64_t> entries;
  explore("alternation hand-over", [&] {
    begin("Discharging\n");
    request_at(battery_, 0xFFFF0000, 1'000'000'000);
    EXPECT_EQ(set(notifications_, 0x000000FF), 0);
    EXPECT_EQ(set(battery_, 0xFFFF0000), 0);
    vclock::advance_to(t0_ + 4'000'000'000);
    const auto writes = thread_events(sandbox::op::write);
    ASSERT_GE(writes.size(), 4u);
    const pid_t x = writes[0].second;
    EXPECT_EQ(writes[0].first, 0);
    size_t i = 0;
    while (i < writes.size() && writes[i].second == x) EXPECT_EQ(writes[i++].first, 0) << "X wrote after it was stopped";
    ASSERT_LT(i, writes.size());
    entries.insert(writes[i].first);
    EXPECT_TRUE(writes[i].first == 2'000'000'000 || writes[i].first == 2'500'000'000) << writes[i].first;
    for (; i < writes.size(); ++i) EXPECT_NE(writes[i].second, x);
    finish();
  });
  EXPECT_EQ(entries, (std::set<int64_t>{2'000'000'000, 2'500'000'000})) << "both orders of the tie";
}

// Watcher W1 wakes at +5 s and 1 ns, stopped at +1 ns by a request whose
// watcher W2 waits in half-second steps, one of which meets that wake-up:
// W1 leaves without a check, and W2 checks there or at its next step.
TEST_F(ThreadWindows, WatcherPollAgainstANewerWatchersStep) {
  std::set<int64_t> first_checks;
  explore("watcher poll against a newer watcher's step", [&] {
    begin("Charging\n");
    request_at(battery_, 0xFF00FF00, 1);
    EXPECT_EQ(set(battery_, 0xFF00FF00), 0);
    vclock::advance_to(t0_ + 7'000'000'000);
    const auto reads = thread_events(sandbox::op::read);
    ASSERT_GE(reads.size(), 2u);
    EXPECT_EQ(reads[0].first, 0);
    for (size_t i = 1; i < reads.size(); ++i) EXPECT_NE(reads[i].second, reads[0].second) << "W1 checked after its stop";
    first_checks.insert(reads[1].first);
    EXPECT_TRUE(reads[1].first == watcher_pause_ns || reads[1].first == watcher_pause_ns + 500'000'000) << reads[1].first;
    EXPECT_EQ(done_lines(), std::vector<int64_t>{watcher_pause_ns});
    finish();
  });
  EXPECT_EQ(first_checks.size(), 2u) << "both orders of the tie";
}

// A request turns the battery light off at the instant the watcher wakes:
// the watcher checks once more and ends after its next pause, or ends at
// once; it never writes, and it is gone within the bound.
TEST_F(ThreadWindows, RequestAtAWatchersWakeUp) {
  std::set<int64_t> ends;
  explore("request at a watcher's wake-up", [&] {
    begin("Charging\n");
    request_at(battery_, 0, watcher_pause_ns);
    EXPECT_EQ(set(battery_, 0xFF00FF00), 0);
    vclock::advance_to(t0_ + watcher_pause_ns + threads_end_within_ns);
    EXPECT_EQ(vclock::threads_alive(), 0) << vclock::describe();
    for (const auto& r : thread_events(sandbox::op::read)) EXPECT_LE(r.first, watcher_pause_ns);
    EXPECT_TRUE(thread_events(sandbox::op::write).empty());
    const auto done = done_lines();
    ASSERT_EQ(done.size(), 1u);
    ends.insert(done[0]);
    EXPECT_TRUE(done[0] == watcher_pause_ns || done[0] == 2 * watcher_pause_ns) << done[0];
    finish();
  });
  EXPECT_EQ(ends.size(), 2u) << "both orders of the tie";
}

// Two requests at the same instant: a charging green light, which starts a
// watcher, and the battery light off. Whichever comes last decides: after
// the light went off no watcher checks again, and none is left.
TEST_F(ThreadWindows, StopAtAWatchersStart) {
  explore("stop at a watcher's start", [&] {
    begin("Charging\n");
    request_at(battery_, 0xFF00FF00, 0);
    request_at(battery_, 0, 0);
    vclock::advance_to(t0_ + threads_end_within_ns);
    ASSERT_EQ(done_requests_.size(), 2u);
    if (done_requests_.back() == 0) {
      EXPECT_EQ(vclock::threads_alive(), 0) << vclock::describe();
      for (const auto& r : thread_events(sandbox::op::read)) EXPECT_EQ(r.first, 0) << "checked after the stop";
    } else {
      EXPECT_EQ(vclock::threads_alive(), 1) << vclock::describe();
    }
    finish();
  });
}

// W1 wakes at +5 s and 1 ns; W2, started at +1 ns, waits in half-second
// steps, one at that instant; a request turns the battery off then too. W2
// is stopped while it waits, or just as it enters: after the request no
// watcher checks again, and both are gone within the bound.
TEST_F(ThreadWindows, StopWhileWaiting) {
  explore("stop while waiting", [&] {
    begin("Charging\n");
    request_at(battery_, 0xFF00FF00, 1);
    request_at(battery_, 0, watcher_pause_ns);
    EXPECT_EQ(set(battery_, 0xFF00FF00), 0);
    vclock::advance_to(t0_ + watcher_pause_ns + threads_end_within_ns);
    EXPECT_EQ(vclock::threads_alive(), 0) << vclock::describe();
    for (const auto& r : thread_events(sandbox::op::read)) {
      EXPECT_TRUE(r.first == 0 || r.first == watcher_pause_ns) << "a check at +" << r.first << " ns";
    }
    EXPECT_TRUE(thread_events(sandbox::op::write).empty());
    EXPECT_EQ(done_lines().size(), 2u);
    finish();
  });
}

// Two exported watcher bodies called at the same instant, +10 s, wait for
// W1, whom a full status stopped at +5 s and 1 ns; their next half-second
// step, +10.5 s, comes once W1 has left. One of them checks from then on,
// never both.
TEST_F(ThreadWindows, TwoWaitingWatchersNeverBothCheck) {
  auto* body = reinterpret_cast<void* (*)(void*)>(module_symbol("battery_level_check"));
  ASSERT_NE(body, nullptr);
  explore("two waiting watchers", [&] {
    begin("Charging\n");
    EXPECT_EQ(set(battery_, 0xFF00FF00), 0);
    vclock::settle();
    bench().set_status("Full\n");
    vclock::advance_to(t0_ + 10'000'000'000);
    for (int i = 0; i < 2; ++i) vclock::spawn([body] { body(nullptr); });
    vclock::advance_to(t0_ + 16'000'000'000);
    const auto reads = thread_events(sandbox::op::read);
    std::set<pid_t> after_w1;
    for (const auto& r : reads) {
      if (r.first > 2 * watcher_pause_ns) after_w1.insert(r.second);
    }
    EXPECT_EQ(after_w1.size(), 1u) << "watchers checking side by side";
    EXPECT_EQ(done_lines(), std::vector<int64_t>{2 * watcher_pause_ns});
    finish();
  });
}

}  // namespace
