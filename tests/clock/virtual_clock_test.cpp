// The virtual clock itself, with threads of the test's own on it: exact
// wake-ups, one thread at a time, short and zero pauses, a pause cut short
// by a signal, the watchdog's report, and the order of a tie by seed.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "virtual_clock.h"

namespace {

using namespace std::chrono_literals;

int64_t start_clock(double watchdog_seconds = 10) {
  vclock::options opts;
  opts.watchdog_seconds = watchdog_seconds;
  vclock::start(opts);
  return vclock::now_ns();
}

int sleep_for(int64_t ns, timespec* left = nullptr) {
  const timespec pause{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  return nanosleep(&pause, left);
}

// Waits in real time, for what a thread on the clock does outside it.
bool wait_real(const std::function<bool()>& pred) {
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    poll(nullptr, 0, 1);
  }
  return true;
}

// When each thread woke, in the order they woke.
struct wake_log {
  std::mutex mu;
  std::vector<std::pair<char, int64_t>> woke;
  void add(char who) {
    std::lock_guard<std::mutex> lock(mu);
    woke.emplace_back(who, vclock::now_ns());
  }
};

TEST(VirtualClock, WakesEachThreadAtExactlyItsTimeInTimeOrder) {
  const int64_t t0 = start_clock();
  wake_log log;
  vclock::spawn([&] {
    for (int i = 0; i < 3; ++i) {
      sleep_for(5'000'000'001);
      log.add('A');
    }
  });
  vclock::spawn([&] {
    sleep_for(2'000'000'000);
    log.add('B');
    sleep_for(1'500'000'000);
    log.add('B');
  });
  vclock::advance(20s);
  const std::vector<std::pair<char, int64_t>> expected = {
      {'B', t0 + 2'000'000'000}, {'B', t0 + 3'500'000'000}, {'A', t0 + 5'000'000'001},
      {'A', t0 + 10'000'000'002}, {'A', t0 + 15'000'000'003}};
  EXPECT_EQ(log.woke, expected);
  EXPECT_EQ(vclock::now_ns(), t0 + 20'000'000'000);
  EXPECT_EQ(vclock::threads_alive(), 0);
}

// Threads due at the same times, each busy for a while of real time once
// woken: never two at once, and the time stands still while one runs.
TEST(VirtualClock, RunsOneThreadAtATime) {
  start_clock();
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> moved{0};
  for (int t = 0; t < 4; ++t) {
    vclock::spawn([&, t] {
      for (int i = 0; i < 10; ++i) {
        sleep_for(1'000'000 * ((i + t) % 3));
        overlaps += inside++ != 0 ? 1 : 0;
        const int64_t woke = vclock::now_ns();
        poll(nullptr, 0, 1);  // real time, off the clock
        moved += vclock::now_ns() != woke ? 1 : 0;
        --inside;
      }
    });
  }
  vclock::advance(1s);
  EXPECT_EQ(vclock::threads_alive(), 0);
  EXPECT_EQ(overlaps.load(), 0) << "threads ran side by side";
  EXPECT_EQ(moved.load(), 0) << "the time moved while a thread ran";
}

TEST(VirtualClock, ZeroAndOneNanosecondPausesAndAnInvalidOne) {
  const int64_t t0 = start_clock();
  wake_log log;
  std::atomic<int> invalid{0};  // nanosleep's result times errno
  vclock::spawn([&] {
    sleep_for(0);
    log.add('0');
    sleep_for(1);
    log.add('1');
    const timespec bad{0, 1'000'000'000};
    const int rc = nanosleep(&bad, nullptr);
    invalid = rc * errno;
    log.add('!');
    sleep_for(1'000'000'000);
  });
  // A zero pause still goes back to the clock, which wakes it without moving.
  vclock::settle();
  EXPECT_EQ(log.woke.size(), 1u) << "the zero pause did not end at once";
  vclock::advance(2s);
  EXPECT_EQ(log.woke, (std::vector<std::pair<char, int64_t>>{{'0', t0}, {'1', t0 + 1}, {'!', t0 + 1}}));
  EXPECT_EQ(invalid.load(), -EINVAL);
  EXPECT_EQ(vclock::threads_alive(), 0);
}

// A handler's signal ends a pause on the clock as it ends a real one, even
// with SA_RESTART: -1, EINTR, and the rest of the pause left.
TEST(VirtualClock, SignalCutsAPauseShortWithTheRestLeft) {
  struct sigaction usr1 {};
  usr1.sa_handler = +[](int) {};
  usr1.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGUSR1, &usr1, nullptr), 0);
  const int64_t t0 = start_clock();
  wake_log log;
  std::atomic<pthread_t> sleeper{};
  std::atomic<int> cut{0};  // nanosleep's result times errno
  std::atomic<int64_t> left_ns{-1};
  vclock::spawn([&] {
    sleeper = pthread_self();
    timespec left{};
    const int rc = sleep_for(5'000'000'000, &left);
    cut = rc * errno;
    log.add('c');
    left_ns = static_cast<int64_t>(left.tv_sec) * 1'000'000'000 + left.tv_nsec;
    sleep_for(1'000'000'000);
    log.add('n');
  });
  vclock::advance(1s);
  pthread_kill(sleeper.load(), SIGUSR1);
  ASSERT_TRUE(wait_real([&] { return left_ns.load() >= 0; })) << "the pause was not cut short";
  EXPECT_EQ(cut.load(), -EINTR);
  EXPECT_EQ(left_ns.load(), 4'000'000'000);
  vclock::advance(2s);
  EXPECT_EQ(log.woke, (std::vector<std::pair<char, int64_t>>{{'c', t0 + 1'000'000'000},
                                                             {'n', t0 + 2'000'000'000}}))
      << "cut short at the signal, the next pause running from there";
}

// A thread that never goes back to the clock: the watchdog ends the process
// with status 3, naming it and what it does. The death test forks (under
// emulation an exec of the test program would not go through the
// emulator), from a test process with no thread of its own yet.
TEST(VirtualClockDeathTest, WatchdogNamesTheThreadThatKeepsTheClock) {
  EXPECT_EXIT(
      {
        start_clock(0.3);
        vclock::spawn([] {
          pthread_setname_np(pthread_self(), "never-sleeps");
          for (;;) poll(nullptr, 0, 10);
        });
        vclock::advance(1s);
      },
      ::testing::ExitedWithCode(3),
      "virtual clock watchdog: the clock cannot move: a thread on it has not gone back to "
      "sleep for 0.3 s of real time\n"
      "virtual time [0-9]+\\.[0-9]{9} s, seed [0-9]+ \\(DREVIN_CLOCK_SEED=[0-9]+ replays it\\)\n"
      "  driver, thread [0-9]+ \\([^)]*\\): advancing the clock, reporting\n"
      "  thread [0-9]+ \\(never-sleeps\\): not asleep on the clock, kernel state [RSD]");
}

// Two threads due at the same instant, in a child process with the seed
// given (empty: a new one): the order they woke in.
std::string tie_order(const std::string& seed) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    if (seed.empty()) {
      unsetenv("DREVIN_CLOCK_SEED");
    } else {
      setenv("DREVIN_CLOCK_SEED", seed.c_str(), 1);
    }
    vclock::options opts;
    opts.print_seed = false;
    vclock::start(opts);
    wake_log log;
    for (char who : {'A', 'B'}) {
      vclock::spawn([&log, who] {
        sleep_for(1'000'000'000);
        log.add(who);
      });
    }
    vclock::advance(2s);
    std::string order = std::to_string(vclock::seed()) + " ";
    for (const auto& [who, at] : log.woke) order += who;
    ssize_t written = write(out[1], order.data(), order.size());
    _exit(written == static_cast<ssize_t>(order.size()) ? 0 : 1);
  }
  close(out[1]);
  std::string got;
  char buf[64];
  ssize_t n = 0;
  while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return got;
}

// Across seeds both orders of a tie come up, and each seed replays its own.
TEST(VirtualClock, SeedOrdersATieAndReplaysIt) {
  std::set<std::string> orders;
  for (int run = 0; run < 12; ++run) {
    const std::string first = tie_order("");
    const size_t space = first.find(' ');
    ASSERT_NE(space, std::string::npos) << first;
    const std::string seed = first.substr(0, space);
    const std::string order = first.substr(space + 1);
    ASSERT_TRUE(order == "AB" || order == "BA") << first;
    orders.insert(order);
    EXPECT_EQ(tie_order(seed), first) << "DREVIN_CLOCK_SEED=" << seed << " did not replay";
  }
  EXPECT_EQ(orders.size(), 2u) << "one order only across 12 seeds: " << *orders.begin();
}

}  // namespace
