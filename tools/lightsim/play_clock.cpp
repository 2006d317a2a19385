#include "play_clock.h"

#include <sys/select.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "play_speed.h"
#include "virtual_clock.h"

namespace lightsim {
namespace {

bool stop_read(int stop_fd) {
  signalfd_siginfo taken;  // consumed, as sigtimedwait would
  return stop_fd >= 0 && read(stop_fd, &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken);
}

class real_play_clock : public play_clock {
 public:
  int64_t now() const override { return real_ns(); }

  bool wait(int64_t until_ns, int64_t budget_ns, int stop_fd) override {
    const int64_t left = std::min(until_ns - real_ns(), budget_ns);
    if (left <= 0) return false;
    const int64_t us = (left + 999) / 1000;
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    fd_set fds;
    FD_ZERO(&fds);
    if (stop_fd >= 0) FD_SET(stop_fd, &fds);
    if (select(stop_fd + 1, stop_fd >= 0 ? &fds : nullptr, nullptr, nullptr, &tv) <= 0) return false;
    return stop_read(stop_fd);
  }
};

class virtual_play_clock : public play_clock {
 public:
  explicit virtual_play_clock(int speed) : speed_(speed) {}

  int64_t now() const override { return vclock::now_ns(); }

  bool wait(int64_t until_ns, int64_t budget_ns, int stop_fd) override {
    if (speed_ == unpaced) {
      // As fast as the threads go, looking up at the real clock between
      // wake-ups so that the view redraws and a stop is seen.
      const int64_t give_back = real_ns() + budget_ns;
      vclock::advance_until([give_back] { return real_ns() >= give_back; }, until_ns);
    } else {
      // The clock waits for real time itself at every move.
      vclock::advance_to(std::min(until_ns, now() + budget_ns * speed_));
    }
    return stop_read(stop_fd);
  }

  void settle() override { vclock::settle(); }
  uint64_t seed() const override { return vclock::seed(); }

 private:
  int speed_;
};

}  // namespace

int64_t real_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::unique_ptr<play_clock> real_clock() { return std::make_unique<real_play_clock>(); }

std::unique_ptr<play_clock> virtual_clock(const void* module_address, sandbox::bench& bench, int speed) {
  vclock::options opts;
  opts.module_address = module_address;
  sandbox::bench* stamped = &bench;
  opts.on_move = [stamped](int64_t t) { stamped->stamp_with(t); };
  opts.pace = speed == unpaced ? 0 : speed;
  // lightsim's standard output is the live view; the summary and the trace
  // give the seed.
  opts.print_seed = false;
  vclock::start(opts);
  return std::make_unique<virtual_play_clock>(speed);
}

}  // namespace lightsim
