// Indicator behaviour as the kernel saw it: each test plays one driver
// scenario under strace and reads the trace and the module's stderr log.
// Nothing of the sysfs bench or the log-capture hook is involved.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "scenario_run.h"

namespace {

using independent::call_kind;
using independent::log_record;
using independent::syscall_event;

constexpr int64_t ms = 1000;  // trace stamps are in microseconds
constexpr int64_t second = 1000 * ms;

// Interval tolerance. A pause never ends early, and strace stamps a call
// while its thread is stopped at the entry, before the pause begins: a
// measured interval falls short of the pause only by the stamps' rounding.
// Late is another matter: every traced call stops its thread until strace
// has logged it, and the scenarios share two cores with each other and with
// other builds: idle runs land within 10 ms, and all seven scenarios side
// by side at load 9 within 40 ms.
constexpr int64_t early = 2 * ms;
constexpr int64_t late = 300 * ms;
// A thread waiting for an older one to leave its loop looks again every
// half second.
constexpr int64_t guard_step = 500 * ms;

const std::string status_file = "/sys/class/power_supply/battery/status";
const std::string dual_error = "set_led_state (dual) unexpected color: bcolorRGB=000000ff\n";
const std::string watcher_done = "battery_level_check: done with thread";
const std::string watcher_start = "start_battery_thread: start thread";

// "amber<-1" for 1 followed by a line feed written to amber's brightness;
// anything else shows its raw bytes.
std::string describe(const syscall_event& w) {
  std::string led = w.path.substr(std::string("/sys/class/leds/").size());
  const size_t slash = led.find('/');
  const std::string attribute = led.substr(slash + 1);
  led = led.substr(0, slash) + (attribute == "brightness" ? "" : "_" + attribute);
  const std::string& d = w.data;
  const bool plain = d.size() >= 2 && d.back() == '\n' &&
                     d.find_first_not_of("0123456789") == d.size() - 1;
  return led + "<-" + (plain ? d.substr(0, d.size() - 1) : "\"" + independent::printable(d) + "\"");
}

std::string describe(const std::vector<syscall_event>& writes) {
  std::string text;
  for (const syscall_event& w : writes) text += (text.empty() ? "" : " ") + describe(w);
  return text;
}

bool is_led(const std::string& path) { return path.rfind("/sys/class/leds/", 0) == 0; }

struct pass {
  int64_t us;
  std::string writes;
};

class IndicatorScenario : public ::testing::Test {
 protected:
  void play(const char* scenario) {
    std::string why;
    run_ = independent::run_scenario(scenario, why);
    ASSERT_EQ(why, "") << "trace and output in " << run_.folder;
    ASSERT_TRUE(run_.trace.problems.empty()) << "unreadable trace line: " << run_.trace.problems[0];
    start_ = run_.trace.marker_us("start");
    end_ = run_.trace.marker_us("end");
    ASSERT_GT(start_, 0);
    ASSERT_GT(end_, start_);
    for (const syscall_event& e : events()) {
      if (e.kind == call_kind::process_clone) helpers_.insert(static_cast<int>(e.result));
    }
    // Apart, since a thread a helper starts (an emulator runs one of its own
    // in every process) may show in the trace before the fork's result.
    for (const syscall_event& e : events()) {
      if (e.kind == call_kind::thread_clone) module_threads_.insert(static_cast<int>(e.result));
    }
    expect_open_write_close();
  }

  // Between "start" and "end", from the driver's thread and the threads
  // created in the process (the module's); the status writer is left out.
  std::vector<syscall_event> events() const {
    return run_.trace.select([&](const syscall_event& e) {
      return e.us >= start_ && e.us <= end_ && helpers_.count(e.tid) == 0;
    });
  }

  // Every attribute access opens the file (no create, no truncate), makes
  // one call on it and closes it in the same thread: nothing stays open.
  void expect_open_write_close() const {
    const std::vector<syscall_event> all = events();
    for (size_t i = 0; i < all.size(); ++i) {
      const syscall_event& open = all[i];
      const bool led = is_led(open.path);
      if (open.kind != call_kind::open || (!led && open.path != status_file)) continue;
      const std::string mode = open.flags.substr(0, open.flags.find('|'));
      EXPECT_EQ(mode, led ? "O_RDWR" : "O_RDONLY") << open.path;
      EXPECT_EQ(open.flags.find("O_CREAT"), std::string::npos) << open.path;
      EXPECT_EQ(open.flags.find("O_TRUNC"), std::string::npos) << open.path;
      std::vector<syscall_event> next;
      for (size_t j = i + 1; j < all.size() && next.size() < 2; ++j) {
        if (all[j].tid == open.tid) next.push_back(all[j]);
      }
      ASSERT_EQ(next.size(), 2u) << open.path << " left open by " << open.tid;
      EXPECT_EQ(next[0].kind, led ? call_kind::write : call_kind::read) << open.path;
      EXPECT_EQ(next[1].kind, call_kind::close) << open.path;
      EXPECT_EQ(next[0].fd, open.result);
      EXPECT_EQ(next[1].fd, open.result);
    }
  }

  std::vector<syscall_event> led_writes(int tid, int64_t from, int64_t to) const {
    return run_.trace.select([&](const syscall_event& e) {
      return e.kind == call_kind::write && is_led(e.path) && e.tid == tid && e.us >= from &&
             e.us <= to;
    });
  }

  std::vector<syscall_event> led_writes(int tid) const { return led_writes(tid, start_, end_); }

  // The nth set_light call: from its "set" marker to its "done" marker.
  std::pair<int64_t, int64_t> set_call(int nth) const {
    const int64_t from = run_.trace.marker_us("set ", nth);
    const int64_t to = run_.trace.marker_us("done ", nth);
    EXPECT_GT(from, 0) << "no set_light call " << nth;
    EXPECT_EQ(run_.trace.marker_us("done 0", nth), to) << "set_light " << nth << " returned non-zero";
    return {from, to};
  }

  std::string caller_writes(int nth) const {
    const auto call = set_call(nth);
    return describe(led_writes(run_.trace.driver_tid, call.first, call.second));
  }

  std::vector<int> threads_started(int nth) const {
    const auto call = set_call(nth);
    std::vector<int> tids;
    for (const syscall_event& e : events()) {
      if (e.kind == call_kind::thread_clone && e.tid == run_.trace.driver_tid &&
          e.us >= call.first && e.us <= call.second) {
        tids.push_back(static_cast<int>(e.result));
      }
    }
    return tids;
  }

  int64_t exit_us(int tid) const {
    for (const syscall_event& e : run_.trace.events) {
      if (e.kind == call_kind::exit && e.tid == tid) return e.us;
    }
    return -1;
  }

  // A thread that ended by itself: its exit precedes the driver's "end".
  void expect_ended(int tid) const {
    const int64_t at = exit_us(tid);
    EXPECT_GT(at, 0) << "thread " << tid << " never ended";
    EXPECT_LT(at, end_) << "thread " << tid << " still ran at the end";
  }

  std::vector<syscall_event> sleeps(int tid) const {
    return run_.trace.select(
        [&](const syscall_event& e) { return e.kind == call_kind::sleep && e.tid == tid; });
  }

  // When `tid` wrote the log record holding `text` to stderr; -1 if never.
  int64_t logged_us(int tid, const std::string& text) const {
    for (const syscall_event& e : events()) {
      if (e.kind == call_kind::write && e.fd == 2 && e.tid == tid &&
          e.data.find(text) != std::string::npos) {
        return e.us;
      }
    }
    return -1;
  }

  std::vector<log_record> records(const std::string& message) const {
    std::vector<log_record> found;
    for (const log_record& r : run_.log) {
      if (r.message == message) found.push_back(r);
    }
    return found;
  }

  // The LED writes of one alternating thread, two to a pass.
  std::vector<pass> passes(int tid, int64_t to) const {
    const std::vector<syscall_event> writes = led_writes(tid, start_, to);
    EXPECT_EQ(writes.size() % 2, 0u) << describe(writes);
    std::vector<pass> out;
    for (size_t i = 0; i + 1 < writes.size(); i += 2) {
      out.push_back({writes[i].us, describe(writes[i]) + " " + describe(writes[i + 1])});
    }
    return out;
  }

  // The main LED on for 2 s, then the other for 1 s, over and over; the
  // thread's own pauses are asked for exactly.
  void expect_alternation(int tid, int64_t to, const std::string& main_on,
                          const std::string& other_on, size_t at_least) const {
    const std::vector<pass> seen = passes(tid, to);
    ASSERT_GE(seen.size(), at_least) << "thread " << tid;
    const std::vector<syscall_event> paused = sleeps(tid);
    ASSERT_GE(paused.size(), seen.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      const bool main_phase = i % 2 == 0;
      EXPECT_EQ(seen[i].writes, main_phase ? main_on : other_on) << "pass " << i;
      EXPECT_EQ(paused[i].sleep_ns, main_phase ? 2000000000 : 1000000000) << "pass " << i;
      if (i == 0) continue;
      const int64_t gap = seen[i].us - seen[i - 1].us;
      const int64_t want = i % 2 == 1 ? 2 * second : 1 * second;
      EXPECT_GE(gap, want - early) << "pass " << i;
      EXPECT_LE(gap, want + late) << "pass " << i;
    }
  }

  // The driver printed every attribute's final bytes after "end".
  std::string final_content(const std::string& path) const {
    const std::string prefix = "file " + path + " ";
    for (const independent::marker& m : run_.trace.markers) {
      if (m.label.rfind(prefix, 0) == 0) return m.label.substr(prefix.size());
    }
    return "<missing>";
  }

  int driver() const { return run_.trace.driver_tid; }

  independent::scenario_run run_;
  int64_t start_ = 0;
  int64_t end_ = 0;
  std::set<int> module_threads_;
  std::set<int> helpers_;
};

const std::string amber_main = "amber<-1 green<-0";
const std::string amber_other = "amber<-0 green<-1";
const std::string green_main = "green<-1 amber<-0";
const std::string green_other = "green<-0 amber<-1";

TEST_F(IndicatorScenario, BlinkingGreenNotificationAloneWritesBlinkThenAmberOff) {
  ASSERT_NO_FATAL_FAILURE(play("notification_blink_green"));
  EXPECT_EQ(caller_writes(0), "green_blink<-3 amber<-0");
  // Nothing else, by any thread, and no thread at all.
  EXPECT_EQ(describe(run_.trace.select([&](const syscall_event& e) {
              return e.kind == call_kind::write && is_led(e.path) && e.us >= start_ &&
                     e.us <= end_;
            })),
            "green_blink<-3 amber<-0");
  EXPECT_TRUE(module_threads_.empty());
  EXPECT_EQ(final_content("/sys/class/leds/green/blink"), "3\\n");
  EXPECT_EQ(final_content("/sys/class/leds/amber/brightness"), "0\\n");
}

TEST_F(IndicatorScenario, ChargingBatteryShowsAmberUntilTheWatcherSeesFull) {
  ASSERT_NO_FATAL_FAILURE(play("battery_charging_to_full"));
  // The status check's pair, then the charge override's pair.
  EXPECT_EQ(caller_writes(0), "amber<-1 green<-0 amber<-1 green<-0");
  const std::vector<log_record> started = records(watcher_start);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].tag, "lights");
  EXPECT_EQ(started[0].priority, 'I');
  EXPECT_EQ(started[0].tid, driver());
  const std::vector<int> watcher = threads_started(0);
  ASSERT_EQ(watcher.size(), 1u);
  EXPECT_EQ(module_threads_.size(), 1u);
  const int w = watcher[0];
  const std::vector<syscall_event> clones = run_.trace.select(
      [&](const syscall_event& e) {
        return e.kind == call_kind::thread_clone && e.us >= start_ && helpers_.count(e.tid) == 0;
      });
  ASSERT_EQ(clones.size(), 1u);
  EXPECT_LT(logged_us(driver(), watcher_start), clones[0].us) << "logged before the start";

  // Polls at once, then every 5 s and 1 ns.
  const int64_t changed = run_.trace.marker_us("status");
  const std::vector<syscall_event> polls = run_.trace.select([&](const syscall_event& e) {
    return e.kind == call_kind::read && e.tid == w && e.path == status_file && e.us < end_;
  });
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[0].data, "Charging\n");
  EXPECT_LT(polls[0].us, changed);
  EXPECT_EQ(polls[1].data, "Full\n");
  for (const syscall_event& s : sleeps(w)) EXPECT_EQ(s.sleep_ns, 5000000001);

  const std::vector<syscall_event> by_watcher = led_writes(w);
  EXPECT_EQ(describe(by_watcher), "amber<-0 green<-1");
  ASSERT_FALSE(by_watcher.empty());
  EXPECT_GT(by_watcher[0].us, changed);
  EXPECT_GE(by_watcher[0].us - polls[0].us, 5 * second - early);
  EXPECT_LE(by_watcher[0].us - polls[0].us, 5 * second + late);

  // The full status stops the loop after one more pause.
  const std::vector<log_record> done = records(watcher_done);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].priority, 'I');
  EXPECT_EQ(done[0].tid, w);
  const int64_t done_us = logged_us(w, watcher_done);
  ASSERT_GT(done_us, 0);
  EXPECT_GE(done_us - by_watcher[0].us, 5 * second - early);
  EXPECT_LE(done_us - by_watcher[0].us, 5 * second + late);
  expect_ended(w);
  EXPECT_EQ(final_content("/sys/class/leds/amber/brightness"), "0\\n");
  EXPECT_EQ(final_content("/sys/class/leds/green/brightness"), "1\\n");
}

TEST_F(IndicatorScenario, RedBatteryWithNotificationAlternatesAmberMain) {
  ASSERT_NO_FATAL_FAILURE(play("dual_red"));
  EXPECT_EQ(caller_writes(0), "green_blink<-3 amber<-0");
  EXPECT_TRUE(threads_started(0).empty());
  EXPECT_EQ(caller_writes(1), amber_main);
  const std::vector<int> alternating = threads_started(1);
  ASSERT_EQ(alternating.size(), 1u);
  // Its first pass repeats the caller's pair at once: no older thread holds the guard.
  const std::vector<pass> seen = passes(alternating[0], end_);
  ASSERT_FALSE(seen.empty());
  EXPECT_LE(seen[0].us - set_call(1).second, late);
  expect_alternation(alternating[0], end_, amber_main, amber_other, 5);
}

TEST_F(IndicatorScenario, GreenBatteryWithNotificationAlternatesGreenMain) {
  ASSERT_NO_FATAL_FAILURE(play("dual_green"));
  EXPECT_EQ(caller_writes(1), "amber<-0 green<-1");
  const std::vector<int> alternating = threads_started(1);
  ASSERT_EQ(alternating.size(), 1u);
  expect_alternation(alternating[0], end_, green_main, green_other, 3);
}

TEST_F(IndicatorScenario, BlueBatteryWithNotificationLogsAndKeepsTheMainLed) {
  ASSERT_NO_FATAL_FAILURE(play("dual_blue"));
  EXPECT_EQ(caller_writes(1), "amber<-0 green<-1");
  const std::vector<int> first = threads_started(1);
  ASSERT_EQ(first.size(), 1u);

  EXPECT_EQ(caller_writes(2), "");
  const std::vector<int> blue_thread = threads_started(2);
  ASSERT_EQ(blue_thread.size(), 1u);
  const std::vector<log_record> errors = records(dual_error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].tag, "lights");
  EXPECT_EQ(errors[0].priority, 'E');
  EXPECT_EQ(errors[0].tid, driver());
  // The message's own line feed and then the logger's: an empty line follows.
  EXPECT_NE(run_.stderr_text.find(" " + dual_error + "\n"), std::string::npos)
      << run_.stderr_text;

  // The green thread is told to stop and leaves after its pause, silently.
  const int64_t blue = set_call(2).first;
  EXPECT_EQ(describe(led_writes(first[0], blue, end_)), "");
  expect_ended(first[0]);
  // The new thread takes over once it has left, still with green as main.
  const std::vector<pass> seen = passes(blue_thread[0], end_);
  ASSERT_FALSE(seen.empty());
  EXPECT_GE(seen[0].us, exit_us(first[0]));
  EXPECT_LE(seen[0].us - exit_us(first[0]), guard_step + late);
  expect_alternation(blue_thread[0], end_, green_main, green_other, 3);
}

TEST_F(IndicatorScenario, NewArbitrationStopsTheAlternatingThreadAfterItsPause) {
  ASSERT_NO_FATAL_FAILURE(play("dual_rearbitration"));
  const std::vector<int> red = threads_started(1);
  ASSERT_EQ(red.size(), 1u);
  const auto to_green = set_call(2);
  EXPECT_EQ(caller_writes(2), "amber<-0 green<-1");
  const std::vector<int> green = threads_started(2);
  ASSERT_EQ(green.size(), 1u);

  // The red thread was in its 1 s phase: no write after the request, and it
  // ends when that pause ends.
  expect_alternation(red[0], to_green.first, amber_main, amber_other, 2);
  EXPECT_EQ(describe(led_writes(red[0], to_green.first, end_)), "");
  const std::vector<syscall_event> red_sleeps = sleeps(red[0]);
  ASSERT_FALSE(red_sleeps.empty());
  const syscall_event& last_pause = red_sleeps.back();
  EXPECT_LT(last_pause.us, to_green.first);
  const int64_t pause_end = last_pause.us + last_pause.sleep_ns / 1000;
  expect_ended(red[0]);
  EXPECT_GE(exit_us(red[0]), pause_end - early);
  EXPECT_LE(exit_us(red[0]), pause_end + late);

  // The green thread waits for the guard, then alternates with green as main.
  const auto to_off = set_call(3);
  const std::vector<pass> seen = passes(green[0], to_off.first);
  ASSERT_FALSE(seen.empty());
  EXPECT_GE(seen[0].us, exit_us(red[0]));
  EXPECT_LE(seen[0].us - exit_us(red[0]), guard_step + late);
  expect_alternation(green[0], to_off.first, green_main, green_other, 3);

  // Battery dark: the notification alone, and the green thread too stops
  // after its pause without a write.
  EXPECT_EQ(caller_writes(3), "green_blink<-3 amber<-0");
  EXPECT_TRUE(threads_started(3).empty());
  EXPECT_EQ(describe(led_writes(green[0], to_off.first, end_)), "");
  expect_ended(green[0]);
  EXPECT_EQ(module_threads_.size(), 2u);
}

TEST_F(IndicatorScenario, TwoRequestsInOneWatcherPauseLeaveNoWatcher) {
  ASSERT_NO_FATAL_FAILURE(play("watcher_superseded"));
  EXPECT_EQ(caller_writes(0), "amber<-1 green<-0 amber<-1 green<-0");
  const std::vector<int> older = threads_started(0);
  ASSERT_EQ(older.size(), 1u);
  // Same status again: the check still reports charging, a second watcher.
  EXPECT_EQ(caller_writes(1), "amber<-1 green<-0");
  const std::vector<int> newer = threads_started(1);
  ASSERT_EQ(newer.size(), 1u);
  // Battery dark, notification off: the off pattern and no watcher.
  EXPECT_EQ(caller_writes(2), "amber<-0 green<-0");
  EXPECT_TRUE(threads_started(2).empty());
  EXPECT_EQ(module_threads_.size(), 2u);
  EXPECT_EQ(records(watcher_start).size(), 2u);

  // The newer watcher never checks the status.
  EXPECT_TRUE(run_.trace
                  .select([&](const syscall_event& e) {
                    return e.tid == newer[0] && e.kind == call_kind::open &&
                           e.path == status_file;
                  })
                  .empty());
  EXPECT_EQ(describe(led_writes(newer[0])), "");
  // The older one checked once, before both requests, and ends after its pause.
  const std::vector<syscall_event> older_opens = run_.trace.select([&](const syscall_event& e) {
    return e.tid == older[0] && e.kind == call_kind::open && e.path == status_file;
  });
  ASSERT_EQ(older_opens.size(), 1u);
  EXPECT_LT(older_opens[0].us, set_call(1).first);
  EXPECT_EQ(describe(led_writes(older[0])), "");
  const std::vector<syscall_event> older_sleeps = sleeps(older[0]);
  ASSERT_EQ(older_sleeps.size(), 1u);
  EXPECT_EQ(older_sleeps[0].sleep_ns, 5000000001);
  const int64_t older_done = logged_us(older[0], watcher_done);
  EXPECT_GE(older_done - older_sleeps[0].us, 5 * second - early);
  EXPECT_LE(older_done - older_sleeps[0].us, 5 * second + late);

  std::set<int> done_by;
  for (const log_record& r : records(watcher_done)) done_by.insert(r.tid);
  EXPECT_EQ(records(watcher_done).size(), 2u);
  EXPECT_EQ(done_by, (std::set<int>{older[0], newer[0]}));
  for (const int tid : module_threads_) expect_ended(tid);
}

}  // namespace
