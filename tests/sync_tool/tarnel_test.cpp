// Short runs of the real program: where each signal's line comes, stop and
// continue, fatal signals, signal bursts, exports.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "tarnel_process.h"

using namespace std::chrono;

namespace {

// Waits until the loop is under way, so that the handlers are installed.
void wait_for_loop(TarnelProcess& run) {
  ASSERT_GT(run.tarnel_pid(), 0) << "no entering line";
  ASSERT_TRUE(run.wait_for([&] { return run.count("sync") >= 3; }, seconds(15)));
}

std::vector<std::string> messages(const TarnelProcess& run) {
  std::vector<std::string> out;
  for (const auto& line : run.log()) out.push_back(line.message);
  return out;
}

// Sends `sig` and waits for its handler run to end (it re-installs itself
// last), so that the next signal's run comes after it.
void send_and_wait_run(TarnelProcess& run, int sig) {
  const long before = run.handler_runs()[sig];
  run.send(sig);
  const bool ran = run.wait_for([&] { return run.handler_runs()[sig] == before + 1 || !run.running(); }, seconds(10));
  if (ran && run.handler_runs()[sig] == before + 1) return;
  std::string output;
  for (const auto& line : messages(run)) output += "\n  " + line;
  FAIL() << "no handler run for signal " << sig << (run.running() ? "" : "; tarnel ended") << ". Its output:" << output;
}

// A hold point of the loop hold (loop_hold.cpp) and the case's name; named
// in the test's name as it is, without quotes.
struct HoldPoint {
  const char* at;
  const char* name;
};
void PrintTo(const HoldPoint& point, std::ostream* out) { *out << point.at; }
std::string name_of(const testing::TestParamInfo<HoldPoint>& param) { return param.param.name; }

std::string line_of(int sig) { return "received signal " + std::to_string(sig); }

// Sends each signal, one after another, to tarnel while it is held.
void send_each(TarnelProcess& run, std::initializer_list<int> sigs) {
  for (int sig : sigs) ASSERT_NO_FATAL_FAILURE(send_and_wait_run(run, sig));
}

char proc_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

}  // namespace

// Each signal line comes where its signal came among tarnel's own lines. The
// log re-entry guard ends any run in which a handler logs inside a log call.

// A signal that comes once its handler is installed, before the first line.
TEST(TarnelSignalLines, BeforeTheEnteringLine) {
  TarnelProcess run(/*under_strace=*/false, {}, "installed");
  ASSERT_TRUE(run.wait_held(seconds(15))) << "never held after the handlers' installation";
  ASSERT_NO_FATAL_FAILURE(send_and_wait_run(run, SIGTERM));
  run.release();
  ASSERT_TRUE(run.wait_for([&] { return run.count("sync") >= 1; }, seconds(15)));
  const auto lines = messages(run);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{line_of(15), "entering sync frenzy for 35 seconds", "sync"}));
}

// SIGHUP comes while SIGTERM's line is being written, and its line comes
// right after that one. The loop hold raises SIGTERM in the first pass and
// holds inside the log call of its line: in sync, where SIGTERM's handler
// writes the line (SIGHUP waits for the handler to end: a handler nested in
// another's log call would log inside liblog, and the guard ends the run),
// and in the "sync" line's log call, after which the main routine writes the
// owed line (SIGHUP is owed too, and written before the next "sync").
class TarnelSignalLinesDuringALine : public testing::TestWithParam<HoldPoint> {};

TEST_P(TarnelSignalLinesDuringALine, TheNextSignalsLineComesRightAfterIt) {
  TarnelProcess run(/*under_strace=*/false, {}, GetParam().at);
  ASSERT_TRUE(run.wait_held(seconds(15))) << "never held at " << GetParam().at;
  run.send(SIGHUP);
  run.release();
  ASSERT_TRUE(run.wait_for([&] { return run.handler_runs()[SIGHUP] == 1 || !run.running(); }, seconds(10)));
  ASSERT_TRUE(run.running()) << "tarnel ended; its last line: " << messages(run).back();
  ASSERT_TRUE(run.wait_for([&] { return run.count("sync") >= 2; }, seconds(15)));
  const auto lines = messages(run);
  const std::vector<std::string> expected = {"entering sync frenzy for 35 seconds", "sync", line_of(15), line_of(1),
                                             "sync"};
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), expected);
}

INSTANTIATE_TEST_SUITE_P(WrittenByTheHandlerAndByTheMainRoutine, TarnelSignalLinesDuringALine,
                         testing::Values(HoldPoint{"signal-line", "InTheHandlersLine"},
                                         HoldPoint{"owed-line", "InAnOwedLine"}),
                         name_of);

// Four signals in one pass, between two "sync" lines, in the order they came
// (not by number): held in the pass's sync, where each handler logs itself,
// and held inside the pass's "sync" log call, where the lines follow it.
class TarnelSignalLinesInOnePass : public testing::TestWithParam<HoldPoint> {};

TEST_P(TarnelSignalLinesInOnePass, InTheOrderTheyCame) {
  TarnelProcess run(/*under_strace=*/false, {}, GetParam().at);
  ASSERT_TRUE(run.wait_held(seconds(15))) << "never held at " << GetParam().at;
  ASSERT_NO_FATAL_FAILURE(send_each(run, {SIGTERM, SIGHUP, SIGPWR, SIGINT}));
  run.release();
  ASSERT_TRUE(run.wait_for([&] { return run.count("sync") >= 2; }, seconds(15)));
  const auto lines = messages(run);
  const std::vector<std::string> expected = {"entering sync frenzy for 35 seconds", "sync", line_of(15), line_of(1),
                                             line_of(30), line_of(2), "sync"};
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7), expected);
}

INSTANTIATE_TEST_SUITE_P(HeldInSyncAndInALogCall, TarnelSignalLinesInOnePass,
                         testing::Values(HoldPoint{"sync", "InSync"}, HoldPoint{"sync-line", "InTheSyncLine"}), name_of);

// The loop ends after one pass. SIGTERM twice, then SIGHUP, each handler run
// over before the next signal: each run has its line, where it came.
struct FinalLinesCase {
  const char* name;
  const char* hold_at;
  std::vector<std::string> after_first_sync;
};

void PrintTo(const FinalLinesCase& held, std::ostream* out) { *out << held.hold_at; }

class TarnelFinalLines : public testing::TestWithParam<FinalLinesCase> {};

TEST_P(TarnelFinalLines, EverySignalHasItsLineWhereItCame) {
  TarnelProcess run(/*under_strace=*/false, {}, GetParam().hold_at);
  ASSERT_TRUE(run.wait_held(seconds(15))) << "never held at " << GetParam().hold_at;
  ASSERT_NO_FATAL_FAILURE(send_each(run, {SIGTERM, SIGTERM, SIGHUP}));
  run.release();
  int status = 0;
  ASSERT_TRUE(run.wait_exit(seconds(15), &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::vector<std::string> expected = {"entering sync frenzy for 35 seconds", "sync"};
  expected.insert(expected.end(), GetParam().after_first_sync.begin(), GetParam().after_first_sync.end());
  EXPECT_EQ(messages(run), expected);
  EXPECT_EQ(run.handler_runs(), (std::map<int, long>{{SIGHUP, 1}, {SIGTERM, 2}}));
}

INSTANTIATE_TEST_SUITE_P(
    AroundTheExitLine, TarnelFinalLines,
    testing::Values(
        // In the clock reading that ends the loop: before the exit line.
        FinalLinesCase{"AfterTheLoop", "end", {line_of(15), line_of(15), line_of(1), "exited sync frenzy"}},
        // Inside the exit line's log call: right after it.
        FinalLinesCase{"DuringTheExitLine", "exit-line", {"exited sync frenzy", line_of(15), line_of(15), line_of(1)}},
        // As the process exits, the main routine over: after it too.
        FinalLinesCase{"AfterTheExitLine", "exit", {"exited sync frenzy", line_of(15), line_of(15), line_of(1)}}),
    [](const testing::TestParamInfo<FinalLinesCase>& param) { return std::string(param.param.name); });

// 19 cannot be caught: it stops tarnel until 18 continues it, and 18, which
// is handled, has its line. The loop then goes on.
TEST(TarnelStop, NineteenStopsEighteenContinuesWithItsLine) {
  TarnelProcess run(/*under_strace=*/false, {}, "sync");
  ASSERT_TRUE(run.wait_held(seconds(15))) << "never held in sync";
  run.send(SIGSTOP);
  ASSERT_TRUE(run.wait_for([&] { return proc_state(run.tarnel_pid()) == 'T'; }, seconds(10))) << "not stopped";
  run.send(SIGCONT);
  ASSERT_TRUE(run.wait_for([&] { return run.count(line_of(18)) == 1; }, seconds(10)));
  run.release();
  ASSERT_TRUE(run.wait_for([&] { return run.count("sync") >= 3; }, seconds(15))) << "loop stalled";
  EXPECT_EQ(received_counts(run.log()), (std::map<int, long>{{SIGCONT, 1}}));
}

class TarnelEndedBy : public testing::TestWithParam<int> {};

TEST_P(TarnelEndedBy, SignalOutsideTheTableWithoutExitLine) {
  TarnelProcess run(/*under_strace=*/false);
  wait_for_loop(run);
  run.send(GetParam());
  int status = 0;
  ASSERT_TRUE(run.wait_exit(seconds(30), &status));
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), GetParam());
  EXPECT_EQ(run.count("exited sync frenzy"), 0);
  EXPECT_TRUE(received_counts(run.log()).empty());
}

INSTANTIATE_TEST_SUITE_P(KillAndUsr1, TarnelEndedBy, testing::Values(SIGKILL, SIGUSR1));

class TarnelBurst : public testing::TestWithParam<bool> {};

// Another process fires a burst of the table's catchable signals (all but 6,
// which stays unsent to check that no line appears for it).
TEST_P(TarnelBurst, EveryHandlerRunLoggedOnceWithoutHangOrCrash) {
  const bool traced = GetParam();
  // Not by number, so that lines read back by number differ from the runs.
  const int sent_sigs[] = {15, 1, 31, 2, 30, 18};
  constexpr int kRounds = 2000;  // 12,000 signals
  TarnelProcess run(traced);
  ASSERT_NO_FATAL_FAILURE(wait_for_loop(run));

  const pid_t target = run.tarnel_pid();
  // kill(0, ...) would hit this process group: the test runner and its callers.
  ASSERT_GT(target, 0);
  pid_t sender = fork();
  ASSERT_GE(sender, 0);
  if (sender == 0) {
    for (int round = 0; round < kRounds; ++round) {
      for (int sig : sent_sigs) kill(target, sig);
      // A short gap lets many of them arrive one by one instead of merging.
      if (round % 4 == 0) usleep(100);
    }
    _exit(0);
  }
  int sender_status = 0;
  ASSERT_EQ(waitpid(sender, &sender_status, 0), sender);
  ASSERT_EQ(sender_status, 0);

  // Still looping after the burst: no crash, no deadlock, pending lines out.
  ASSERT_TRUE(run.running()) << "tarnel ended during the burst; its last line: "
                             << (run.log().empty() ? "none" : run.log().back().message);
  const long syncs = run.count("sync");
  ASSERT_TRUE(run.wait_for([&] { return run.count("sync") > syncs + 3; }, seconds(10)))
      << "loop stalled after the burst";
  run.send(SIGKILL);
  int status = 0;
  ASSERT_TRUE(run.wait_exit(seconds(10), &status));

  const auto lines = run.log();
  const auto received = received_counts(lines);
  long total = 0;
  for (int sig : sent_sigs) {
    const long n = received.count(sig) ? received.at(sig) : 0;
    EXPECT_GE(n, 1) << sig;
    EXPECT_LE(n, kRounds) << sig;
    total += n;
  }
  EXPECT_EQ(total, [&] {
    long all = 0;
    for (auto [sig, n] : received) all += n;
    return all;
  }()) << "lines for signals never sent";
  for (const auto& line : lines) ASSERT_EQ(line.tag, "tarnel") << "garbled line";
  // One line per handler run, in the order the runs came, many to a pass:
  // lines read back by number, or repeats merged into one line, differ here.
  const auto order = received_order(lines);
  const auto run_order = run.handler_run_order();
  const auto differ = std::mismatch(order.begin(), order.end(), run_order.begin(), run_order.end());
  EXPECT_TRUE(differ.first == order.end() && differ.second == run_order.end())
      << "the lines' signals leave the handlers' order at line " << (differ.first - order.begin()) << " of "
      << order.size() << " (" << run_order.size() << " runs)";
  long most_in_a_pass = 0, in_pass = 0;
  for (const auto& line : lines) {
    in_pass = line.message == "sync" ? 0 : in_pass + (line.message.rfind("received signal ", 0) == 0);
    most_in_a_pass = std::max(most_in_a_pass, in_pass);
  }
  EXPECT_GE(most_in_a_pass, 3) << "no pass had three signal lines";
  const auto handler_runs = run.handler_runs();
  for (int sig : sent_sigs) {
    EXPECT_EQ(received.count(sig) ? received.at(sig) : 0,
              handler_runs.count(sig) ? handler_runs.at(sig) : 0)
        << "lines against handler runs for signal " << sig;
  }
  if (traced) {
    // Each handler run is a "--- SIGxxx" delivery in strace's record.
    const auto deliveries = run.strace_counts().deliveries;
    for (int sig : sent_sigs) {
      const long runs = received.count(sig) ? received.at(sig) : 0;
      const long delivered = deliveries.count(sig) ? deliveries.at(sig) : 0;
#if defined(__SANITIZE_THREAD__)
      // The thread sanitizer queues deliveries and merges repeats of a signal
      // before it runs the handler.
      EXPECT_LE(runs, delivered) << sig;
#else
      EXPECT_EQ(runs, delivered) << sig;
#endif
    }
  }
  std::printf("%s: %d sent, %ld lines, at most %ld in a pass\n", traced ? "strace" : "plain",
              kRounds * static_cast<int>(std::size(sent_sigs)), total, most_in_a_pass);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTraced, TarnelBurst, testing::Bool());

TEST(TarnelExports, OnlySignalIgnoreInDynamicSymbols) {
  FILE* nm = popen("nm -D --defined-only '" TARNEL_PATH "'", "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> ours;
  char addr[64], kind[8], name[256];
  while (std::fscanf(nm, "%63s %7s %255s", addr, kind, name) == 3) {
    if (name[0] != '_') ours.insert(name);
  }
  ASSERT_EQ(pclose(nm), 0);
  EXPECT_EQ(ours, std::set<std::string>{"signal_ignore"});
}
