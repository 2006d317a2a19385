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
// A thread waiting for an older one to leave its loop tries the guard again
// after every sleep of exactly half a second.
constexpr int64_t guard_step = 500 * ms;
constexpr int64_t guard_step_ns = 500000000;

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

  // Every attribute access opens the file (no create, no truncate, closed
  // on exec), makes one call on it and closes it in the same thread: nothing
  // stays open. A status read asks for the whole 20-byte buffer.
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
      EXPECT_NE(open.flags.find("O_CLOEXEC"), std::string::npos)
          << open.path << " opened without O_CLOEXEC: " << open.flags;
      std::vector<syscall_event> next;
      for (size_t j = i + 1; j < all.size() && next.size() < 2; ++j) {
        if (all[j].tid == open.tid) next.push_back(all[j]);
      }
      ASSERT_EQ(next.size(), 2u) << open.path << " left open by " << open.tid;
      EXPECT_EQ(next[0].kind, led ? call_kind::write : call_kind::read) << open.path;
      EXPECT_EQ(next[1].kind, call_kind::close) << open.path;
      EXPECT_EQ(next[0].fd, open.result);
      EXPECT_EQ(next[1].fd, open.result);
      if (!led) {
        EXPECT_EQ(next[0].count, 20) << "bytes the status read asked for";
      }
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

  std::vector<syscall_event> sleeps_before(int tid, int64_t us) const {
    std::vector<syscall_event> found;
    for (const syscall_event& e : sleeps(tid)) {
      if (e.us < us) found.push_back(e);
    }
    return found;
  }

  // When the call that created `tid` began; -1 if none did.
  int64_t created_us(int tid) const {
    for (const syscall_event& e : events()) {
      if (e.kind == call_kind::thread_clone && e.result == tid) return e.us;
    }
    return -1;
  }

  // When the last pause of `tid` ran out: its busy guard is released after
  // that and before the thread's exit.
  int64_t last_pause_end(int tid) const {
    const std::vector<syscall_event> paused = sleeps(tid);
    if (paused.empty()) return -1;
    return paused.back().us + paused.back().sleep_ns / 1000;
  }

  // A thread that found its guard free when it started: its first act after
  // the guard (`entered`) follows its creation at once, with no wait.
  void expect_entered_at_once(int tid, int64_t entered) const {
    EXPECT_TRUE(sleeps_before(tid, entered).empty()) << "thread " << tid << " waited";
    const int64_t created = created_us(tid);
    EXPECT_GE(entered, created);
    EXPECT_LE(entered - created, late) << "thread " << tid;
  }

  // A thread that waited for `older` to leave its loop: from its start it
  // slept half a second at a time, trying the guard after each sleep; the
  // try before `entered` (its first act with the guard) still found it
  // taken, and `entered` comes one step later, after `older` left. So it
  // neither goes in before the older thread leaves, nor a step late.
  void expect_entered_at_first_step_after(int tid, int older, int64_t entered) const {
    const std::vector<syscall_event> steps = sleeps_before(tid, entered);
    ASSERT_FALSE(steps.empty()) << "thread " << tid << " never waited for the guard";
    for (const syscall_event& s : steps) EXPECT_EQ(s.sleep_ns, guard_step_ns) << "thread " << tid;
    const int64_t created = created_us(tid);
    EXPECT_GE(steps[0].us, created);
    EXPECT_LE(steps[0].us - created, late) << "the first try comes at the start";
    for (size_t i = 1; i < steps.size(); ++i) {
      EXPECT_GE(steps[i].us - steps[i - 1].us, guard_step - early) << "step " << i;
      EXPECT_LE(steps[i].us - steps[i - 1].us, guard_step + late) << "step " << i;
    }
    const int64_t older_left = last_pause_end(older);
    const int64_t older_exit = exit_us(older);
    ASSERT_GT(older_left, 0) << "older thread " << older << " never paused";
    ASSERT_GT(older_exit, 0) << "older thread " << older << " never ended";
    EXPECT_LT(steps.back().us, older_exit)
        << "the guard was already free at the try before: entered a step late";
    EXPECT_GE(entered, older_left - early) << "entered before the older thread left its loop";
    EXPECT_GE(entered - steps.back().us, guard_step - early);
    EXPECT_LE(entered - steps.back().us, guard_step + late);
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
  // thread's own pauses, after its first pass, are asked for exactly.
  void expect_alternation(int tid, int64_t to, const std::string& main_on,
                          const std::string& other_on, size_t at_least) const {
    const std::vector<pass> seen = passes(tid, to);
    ASSERT_GE(seen.size(), at_least) << "thread " << tid;
    std::vector<syscall_event> paused;
    for (const syscall_event& s : sleeps(tid)) {
      if (s.us >= seen[0].us) paused.push_back(s);
    }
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

  // A thread the request at `stop` found in a pause: it writes nothing more
  // and ends when that pause runs out.
  void expect_stopped_in_pause(int tid, int64_t stop) const {
    EXPECT_EQ(describe(led_writes(tid, stop, end_)), "") << "thread " << tid;
    const std::vector<syscall_event> paused = sleeps(tid);
    ASSERT_FALSE(paused.empty()) << "thread " << tid;
    EXPECT_LT(paused.back().us, stop) << "thread " << tid << " paused again after the stop";
    expect_ended(tid);
    const int64_t pause_end = last_pause_end(tid);
    EXPECT_GE(exit_us(tid), pause_end - early) << "thread " << tid;
    EXPECT_LE(exit_us(tid), pause_end + late) << "thread " << tid;
  }

  // The arbitration starts the alternating thread last: after the caller's
  // own pair, inside the call.
  void expect_created_after_the_callers_writes(int nth, int tid) const {
    const auto call = set_call(nth);
    const std::vector<syscall_event> writes = led_writes(driver(), call.first, call.second);
    ASSERT_FALSE(writes.empty());
    EXPECT_GT(created_us(tid), writes.back().us);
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
  // Logged, then created, between the status check's pair and the
  // rendering's: the check decides the start.
  const auto call = set_call(0);
  const std::vector<syscall_event> by_caller = led_writes(driver(), call.first, call.second);
  ASSERT_EQ(by_caller.size(), 4u);
  EXPECT_GT(logged_us(driver(), watcher_start), by_caller[1].us);
  EXPECT_LT(logged_us(driver(), watcher_start), clones[0].us) << "logged before the start";
  EXPECT_LT(clones[0].us, by_caller[2].us) << "created after the rendering";

  // Polls at once, then every 5 s and 1 ns.
  const int64_t changed = run_.trace.marker_us("status");
  const std::vector<syscall_event> polls = run_.trace.select([&](const syscall_event& e) {
    return e.kind == call_kind::read && e.tid == w && e.path == status_file && e.us < end_;
  });
  ASSERT_GE(polls.size(), 2u);
  expect_entered_at_once(w, polls[0].us);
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
  EXPECT_EQ(module_threads_.size(), 1u);
  expect_created_after_the_callers_writes(1, alternating[0]);
  // Its first pass repeats the caller's pair at once: no older thread holds the guard.
  const std::vector<pass> seen = passes(alternating[0], end_);
  ASSERT_FALSE(seen.empty());
  expect_entered_at_once(alternating[0], seen[0].us);
  expect_alternation(alternating[0], end_, amber_main, amber_other, 4);
}

TEST_F(IndicatorScenario, GreenBatteryWithNotificationAlternatesGreenMain) {
  ASSERT_NO_FATAL_FAILURE(play("dual_green"));
  EXPECT_EQ(caller_writes(1), "amber<-0 green<-1");
  const std::vector<int> alternating = threads_started(1);
  ASSERT_EQ(alternating.size(), 1u);
  expect_created_after_the_callers_writes(1, alternating[0]);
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
  EXPECT_LT(logged_us(driver(), "unexpected color"), created_us(blue_thread[0]))
      << "the thread is started after the message";
  EXPECT_EQ(module_threads_.size(), 2u);

  // The green thread is told to stop and leaves when its pause ends, silently.
  expect_stopped_in_pause(first[0], set_call(2).first);
  // The new thread waited for it and enters at its first step after, still
  // with green as main.
  const std::vector<pass> seen = passes(blue_thread[0], end_);
  ASSERT_FALSE(seen.empty());
  expect_entered_at_first_step_after(blue_thread[0], first[0], seen[0].us);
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
  expect_created_after_the_callers_writes(2, green[0]);

  // The red thread was in its 1 s phase: no write after the request, and it
  // ends when that pause ends.
  expect_alternation(red[0], to_green.first, amber_main, amber_other, 2);
  expect_stopped_in_pause(red[0], to_green.first);

  // The green thread waits for the guard, enters at its first step after the
  // red one left, then alternates with green as main.
  const auto to_off = set_call(3);
  const std::vector<pass> seen = passes(green[0], to_off.first);
  ASSERT_FALSE(seen.empty());
  expect_entered_at_first_step_after(green[0], red[0], seen[0].us);
  expect_alternation(green[0], to_off.first, green_main, green_other, 2);

  // Battery dark: the notification alone, and the green thread too stops
  // after its pause without a write.
  EXPECT_EQ(caller_writes(3), "green_blink<-3 amber<-0");
  EXPECT_TRUE(threads_started(3).empty());
  expect_stopped_in_pause(green[0], to_off.first);
  EXPECT_EQ(module_threads_.size(), 2u);
}

// Two arbitrations inside one pause of a running alternating thread, the
// first starting a new one and the second none: the new thread, stopped
// while it waits, still waits for the guard in half-second steps, takes it
// at its first step after the old one left, and ends without a pass.
TEST_F(IndicatorScenario, StoppedWaitingAlternatorEndsAtItsFirstStepAfterTheOlderLeaves) {
  ASSERT_NO_FATAL_FAILURE(play("alternator_superseded_waiting"));
  EXPECT_EQ(caller_writes(1), amber_main);
  const std::vector<int> red = threads_started(1);
  ASSERT_EQ(red.size(), 1u);
  EXPECT_EQ(caller_writes(2), "amber<-0 green<-1");
  const std::vector<int> green = threads_started(2);
  ASSERT_EQ(green.size(), 1u);
  EXPECT_EQ(caller_writes(3), "green_blink<-3 amber<-0");
  EXPECT_TRUE(threads_started(3).empty());
  EXPECT_EQ(module_threads_.size(), 2u);

  // The red thread: one pass at once, then stopped in its 2 s pause.
  const std::vector<pass> red_passes = passes(red[0], end_);
  ASSERT_EQ(red_passes.size(), 1u);
  EXPECT_EQ(red_passes[0].writes, amber_main);
  expect_entered_at_once(red[0], red_passes[0].us);
  expect_stopped_in_pause(red[0], set_call(2).first);

  // The green thread never writes; its end is its take of the guard.
  EXPECT_EQ(describe(led_writes(green[0])), "");
  expect_ended(green[0]);
  expect_entered_at_first_step_after(green[0], red[0], exit_us(green[0]));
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

  // The newer one, stopped while it waited, waits for the guard in
  // half-second steps all the same: it is done at its first step after the
  // older one left, and only then ends.
  const int64_t newer_done = logged_us(newer[0], watcher_done);
  ASSERT_GT(newer_done, 0);
  EXPECT_GT(newer_done, older_done);
  expect_entered_at_first_step_after(newer[0], older[0], newer_done);
  EXPECT_EQ(sleeps_before(newer[0], end_).size(), sleeps_before(newer[0], newer_done).size())
      << "paused after its done line";

  std::set<int> done_by;
  for (const log_record& r : records(watcher_done)) done_by.insert(r.tid);
  EXPECT_EQ(records(watcher_done).size(), 2u);
  EXPECT_EQ(done_by, (std::set<int>{older[0], newer[0]}));
  for (const int tid : module_threads_) expect_ended(tid);
}

}  // namespace
