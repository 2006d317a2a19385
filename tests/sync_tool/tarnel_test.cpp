// Short runs of the real program: fatal signals, signal bursts, the order of
// signal lines, a signal after the loop, exports.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
  ASSERT_TRUE(run.wait_for([&] { return run.handler_runs()[sig] == before + 1; }, seconds(10))) << sig;
}

}  // namespace

// Both handlers run while the loop is held inside its first sync: their lines
// come before the next "sync", in the order they ran, not by number.
TEST(TarnelSignalLines, InTheOrderTheHandlersRan) {
  TarnelProcess run(/*under_strace=*/false, {}, "sync");
  ASSERT_TRUE(run.wait_held(seconds(15))) << "never held in sync";
  ASSERT_NO_FATAL_FAILURE(send_and_wait_run(run, SIGTERM));
  ASSERT_NO_FATAL_FAILURE(send_and_wait_run(run, SIGHUP));
  run.release();
  ASSERT_TRUE(run.wait_for([&] { return run.count("sync") >= 2; }, seconds(15)));
  const auto lines = messages(run);
  const std::vector<std::string> expected = {"entering sync frenzy for 35 seconds", "sync",
                                             "received signal 15", "received signal 1", "sync"};
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), expected);
}

// Once the loop is over tarnel blocks its signals for its last lines; a signal
// that comes then still has its handler run and its line before the exit line.
TEST(TarnelSignalLines, SignalAfterTheLoopLoggedBeforeTheExitLine) {
  TarnelProcess run(/*under_strace=*/false, {}, "end");
  ASSERT_TRUE(run.wait_held(seconds(15))) << "never held after the loop";
  run.send(SIGTERM);
  run.release();
  int status = 0;
  ASSERT_TRUE(run.wait_exit(seconds(15), &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  const std::vector<std::string> expected = {"entering sync frenzy for 35 seconds", "sync",
                                             "received signal 15", "exited sync frenzy"};
  EXPECT_EQ(messages(run), expected);
  EXPECT_EQ(run.handler_runs(), (std::map<int, long>{{SIGTERM, 1}}));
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
  const int sent_sigs[] = {1, 2, 15, 18, 30, 31};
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
  ASSERT_TRUE(run.running());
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
  // One line per handler run, not per signal: repeats merged into one line
  // would fall short here.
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
  std::printf("%s: %d sent, %ld lines\n", traced ? "strace" : "plain",
              kRounds * static_cast<int>(std::size(sent_sigs)), total);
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
