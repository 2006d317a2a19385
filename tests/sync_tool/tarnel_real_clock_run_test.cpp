// One full 35-second run on the real clock, under strace, with the table's
// signals sent during the loop: run once by the kernel stage, inside a real
// ARM kernel, where tarnel starts directly (no emulator) and its sync calls
// reach that kernel. Every check shares that one run. The suites run the same
// program on the controlled clock instead (tarnel_full_run_test.cpp).
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "emulation.h"
#include "tarnel_process.h"

using namespace std::chrono;

namespace {

// How far past the computed deadline the last pass may be seen: the
// whole-second reading comes from the kernel's coarse clock, up to one tick
// behind the precise one strace stamps with (4 ms at 250 Hz), and strace
// stamps a call when it sees it. Seen: 6.1 to 6.4 ms in three runs. An ARM
// build runs emulated (by qemu-arm here, or as the whole machine of the
// kernel stage), its code many times slower: three times the lag, as for
// every real-clock bound under emulation; under qemu-arm on a loaded
// machine the exit line came 125 ms after the last sync once. A loop one
// second too long or too short still fails.
constexpr double stamp_lag_s = 0.05 * emulation::tolerance_factor;

char proc_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

}  // namespace

TEST(TarnelRealClockRun, SyncsThirtyFiveSecondsAndLogsEveryHandledSignal) {
  const auto start = steady_clock::now();
  // Arguments are ignored.
  TarnelProcess run(/*under_strace=*/true, {"--help", "extra"});
  ASSERT_GT(run.tarnel_pid(), 0) << "no entering line";
  const int caught[] = {1, 2, 6, 15, 30, 31};
  {
    SCOPED_TRACE("each caught signal is logged promptly while the loop goes on");
    for (int sig : caught) {
      run.send(sig);
      const std::string line = "received signal " + std::to_string(sig);
      EXPECT_TRUE(run.wait_for([&] { return run.count(line) == 1; }, seconds(10))) << sig;
    }
    const long syncs = run.count("sync");
    EXPECT_TRUE(run.wait_for([&] { return run.count("sync") > syncs + 2; }, seconds(10)));
  }
  {
    SCOPED_TRACE("19 stops the program, 18 continues it and is logged");
    run.send(19);
    ASSERT_TRUE(run.wait_for([&] { char s = proc_state(run.tarnel_pid()); return s == 'T' || s == 't'; },
                             seconds(10)));
    // Under strace every system call also shows as a stop ('t'), so the
    // stop is certain only once the lines stay put: a running loop logs
    // thousands a second, a stopped one none for 700 ms.
    long stopped_at = run.count("sync");
    auto still_since = steady_clock::now();
    EXPECT_TRUE(run.wait_for(
        [&] {
          const long now = run.count("sync");
          if (now != stopped_at) {
            stopped_at = now;
            still_since = steady_clock::now();
          }
          return steady_clock::now() - still_since >= milliseconds(700);
        },
        seconds(10)))
        << "syncs went on while stopped";
    run.send(18);
    EXPECT_TRUE(run.wait_for([&] { return run.count("sync") > stopped_at + 2; }, seconds(10)));
    EXPECT_TRUE(run.wait_for([&] { return run.count("received signal 18") == 1; }, seconds(10)));
  }

  int status = 0;
  ASSERT_TRUE(run.wait_exit(seconds(60), &status));
  const double wall = duration<double>(steady_clock::now() - start).count();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  const auto lines = run.log();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front().message, "entering sync frenzy for 35 seconds");
  EXPECT_EQ(lines.back().message, "exited sync frenzy");
  for (const auto& line : lines) {
    ASSERT_EQ(line.tag, "tarnel") << line.message;
    ASSERT_EQ(line.prio, 'I') << line.message;
    ASSERT_EQ(line.pid, run.tarnel_pid()) << line.message;
  }

  const StraceCounts traced = run.strace_counts();
  {
    SCOPED_TRACE("the loop's length, from the program's own writes as strace stamped them");
    ASSERT_GT(traced.entering_s, 0);
    ASSERT_GT(traced.exited_s, 0);
    ASSERT_GT(traced.first_sync_line_s, 0);
    const double loop = traced.exited_s - traced.entering_s;
    // The deadline is the whole-second wall-clock reading taken between the
    // entering line and the first "sync" line, plus 35: the same whole
    // second as one of them. strace stamps a call when it sees it, never
    // before it is made.
    const double earliest = std::floor(traced.entering_s) + 35;
    const double latest = std::floor(traced.first_sync_line_s) + 35;
    // Each check below is in seconds past the deadline (negative: before it).
    // No exit before the deadline: the loop ends on a reading at or past it.
    EXPECT_GE(traced.exited_s - earliest, 0.0);
    // The last pass starts on a reading before the deadline.
    EXPECT_LT(traced.last_sync_s - latest, stamp_lag_s);
    // Then only that sync, the exit line and strace's lag.
    EXPECT_LT(traced.exited_s - latest, traced.last_sync_duration_s + stamp_lag_s)
        << "last sync took " << traced.last_sync_duration_s << " s";
    std::printf("deadline - entering %.3f s; last sync - deadline %+.4f s; exit - deadline %+.4f s\n",
                latest - traced.entering_s, traced.last_sync_s - latest, traced.exited_s - latest);
    RecordProperty("loop_seconds", std::to_string(loop));
  }
  const long sync_lines = run.count("sync");
  EXPECT_GT(traced.sync_calls, 1000);
  EXPECT_EQ(sync_lines, traced.sync_calls);
  EXPECT_EQ(sync_lines + 9, static_cast<long>(lines.size()))  // entering, exit, 7 signals
      << "unexpected lines in the log";

  std::map<int, long> expected;
  for (int sig : caught) expected[sig] = 1;
  expected[18] = 1;
  EXPECT_EQ(received_counts(lines), expected);
  for (auto [sig, n] : expected) EXPECT_EQ(traced.deliveries.at(sig), n) << sig;
  RecordProperty("wall_seconds", std::to_string(wall));
  RecordProperty("sync_calls", std::to_string(traced.sync_calls));
  std::printf("wall %.2f s, loop %.3f s (last sync %.3f s), %ld sync calls (strace), %ld sync lines\n",
              wall, traced.exited_s - traced.entering_s, traced.last_sync_duration_s, traced.sync_calls,
              sync_lines);
}
