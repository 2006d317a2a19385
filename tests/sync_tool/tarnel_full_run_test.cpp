// tarnel's whole run, from its handlers to its exit, on the controlled clock
// (controlled_clock.cpp) and under strace, with the table's catchable signals
// sent during the loop. The clock moves a quarter second at each sync call,
// so the passes are fixed by where in its second the run starts: the loop
// must end at the first reading at or past the start's whole second plus 35.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include <gtest/gtest.h>

#include "tarnel_process.h"

using namespace std::chrono;

namespace {

constexpr long long kStepNs = 250'000'000;

struct Start {
  const char* name;
  const char* start;  // TARNEL_CLOCK_START
  // Passes that start reads before the deadline, start + 35 s minus its
  // fraction: 35 s from .0 (140 quarter seconds), 34.75 s from .25 (139),
  // 34.5 s from .5 (138), 34.000001 s from .999999 (136 quarter seconds and
  // the 137th pass's reading still short of it).
  long passes;
};

// Names the start in the test's name: the same in every build.
void PrintTo(const Start& start, std::ostream* out) { *out << start.start; }

const Start kStarts[] = {
    {"At0s", "1700000000", 140},
    {"At0_25s", "1700000000.25", 139},
    {"At0_5s", "1700000000.5", 138},
    {"At0_999999s", "1700000000.999999", 137},
};

}  // namespace

std::vector<std::string> messages(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.message);
  return out;
}

class TarnelFullRun : public testing::TestWithParam<Start> {};

TEST_P(TarnelFullRun, SyncsUntilTheDeadlineAndLogsEveryHandledSignal) {
  const ControlledClock clock{GetParam().start, kStepNs};
  // Arguments are ignored. Held in its first sync while the signals come.
  TarnelProcess run(/*under_strace=*/true, {"--help", "extra"}, "sync", &clock);
  ASSERT_TRUE(run.wait_held(seconds(15))) << "never held in its first sync";
  const int caught[] = {2, 31, 1, 15, 6, 30};
  for (int sig : caught) {
    run.send(sig);
    const std::string line = "received signal " + std::to_string(sig);
    ASSERT_TRUE(run.wait_for([&] { return run.count(line) == 1; }, seconds(10)))
        << sig << "; tarnel's lines: " << testing::PrintToString(messages(run.log()))
        << "; handler runs: " << testing::PrintToString(run.handler_runs());
  }
  run.release();

  int status = 0;
  ASSERT_TRUE(run.wait_exit(seconds(30), &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  const auto lines = run.log();
  ASSERT_GE(lines.size(), 2u);
  for (const auto& line : lines) {
    ASSERT_EQ(line.tag, "tarnel") << line.message;
    ASSERT_EQ(line.prio, 'I') << line.message;
    ASSERT_EQ(line.pid, run.tarnel_pid()) << line.message;
  }
  std::vector<std::string> first;
  for (size_t i = 0; i < std::min<size_t>(lines.size(), 9); ++i) first.push_back(lines[i].message);
  EXPECT_EQ(first, (std::vector<std::string>{"entering sync frenzy for 35 seconds", "sync", "received signal 2",
                                             "received signal 31", "received signal 1", "received signal 15",
                                             "received signal 6", "received signal 30", "sync"}));
  EXPECT_EQ(lines.back().message, "exited sync frenzy");

  const long sync_lines = run.count("sync");
  StraceCounts traced = run.strace_counts();
  EXPECT_EQ(sync_lines, GetParam().passes) << "passes before the deadline";
  EXPECT_EQ(traced.sync_calls, GetParam().passes) << "sync calls";
  EXPECT_EQ(static_cast<long>(lines.size()), sync_lines + 8) << "entering, exit and 6 signal lines";
  std::map<int, long> once;
  for (int sig : caught) {
    once[sig] = 1;
    EXPECT_EQ(traced.deliveries[sig], 1) << "deliveries of " << sig;
  }
  EXPECT_EQ(run.handler_runs(), once);
  std::printf("from %s: %ld passes, %ld sync calls\n", GetParam().start, sync_lines, traced.sync_calls);
}

INSTANTIATE_TEST_SUITE_P(Starts, TarnelFullRun, testing::ValuesIn(kStarts),
                         [](const testing::TestParamInfo<Start>& param) { return std::string(param.param.name); });
