#include "player.h"

#include <sys/select.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "module_log.h"

namespace lightsim {
namespace {

constexpr int64_t ns_per_ms = 1000000;

void gather(const sandbox::bench& bench, run_record* rec) {
  for (sandbox::event& e : bench.events(rec->events.size())) rec->events.push_back(std::move(e));
  for (log_entry& l : module_log_since(rec->log.size())) rec->log.push_back(std::move(l));
}

int apply(const step& s, sandbox::bench& bench, const light_devices& devices) {
  if (s.what == step::kind::status) {
    bench.set_status(s.status);
    return 0;
  }
  light_device_t* dev = devices[static_cast<size_t>(s.light)];
  light_state_t state{};
  state.color = s.color;
  state.flashMode = s.flash_mode;
  return dev->set_light(dev, &state);
}

// Sleeps until `deadline_ns`; true if a stop signal came first (`stop_fd`
// below 0: no signal can). select(2) rather than sigtimedwait(2): the clock
// scaler preloaded for --speed shortens select's timeout, to the
// microsecond, and not sigtimedwait's.
bool wait_until(int64_t deadline_ns, int stop_fd) {
  const int64_t left = deadline_ns - monotonic_ns();
  if (left <= 0) return false;
  const int64_t us = (left + 999) / 1000;
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  fd_set fds;
  FD_ZERO(&fds);
  if (stop_fd >= 0) FD_SET(stop_fd, &fds);
  if (select(stop_fd + 1, stop_fd >= 0 ? &fds : nullptr, nullptr, nullptr, &tv) <= 0) return false;
  signalfd_siginfo taken;  // consumed, as sigtimedwait would
  return read(stop_fd, &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken);
}

}  // namespace

int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void play(const scenario& sc, sandbox::bench& bench, const light_devices& devices,
          const sigset_t& stop, int speed, const tick_fn& tick, run_record* rec) {
  *rec = run_record{};
  rec->pid = getpid();
  rec->caller_tid = gettid();
  rec->speed = speed;
  rec->initial_status = bench.value(sandbox::attr::battery_status);
  // The stop signals stay blocked; they are read from here instead.
  const int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  gather(bench, rec);  // the record keeps the journal whole, from its first event
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  rec->start_ns = monotonic_ns();
  rec->start_wall_ns = static_cast<int64_t>(wall.tv_sec) * 1000000000 + wall.tv_nsec;
  const int64_t end_ns = rec->start_ns + sc.length_ms * ns_per_ms;
  // The views redraw at the same real rate whatever the speed.
  const int64_t tick_ns = tick_ms * ns_per_ms * std::max(speed, 1);
  int64_t next_tick = rec->start_ns;
  size_t next = 0;
  for (;;) {
    int64_t now = monotonic_ns();
    while (next < sc.steps.size() && rec->start_ns + sc.steps[next].at_ms * ns_per_ms <= now) {
      applied_step a;
      a.index = next;
      a.due_ns = rec->start_ns + sc.steps[next].at_ms * ns_per_ms;
      a.mono_ns = monotonic_ns();
      a.result = apply(sc.steps[next], bench, devices);
      rec->applied.push_back(a);
      ++next;
      now = monotonic_ns();
    }
    gather(bench, rec);
    if (now >= end_ns && next == sc.steps.size()) break;
    if (now >= next_tick) {
      tick(*rec, now);
      while (next_tick <= now) next_tick += tick_ns;
    }
    int64_t deadline = std::min(next_tick, end_ns);
    if (next < sc.steps.size()) {
      deadline = std::min(deadline, rec->start_ns + sc.steps[next].at_ms * ns_per_ms);
    }
    if (wait_until(deadline, stop_fd)) {
      rec->interrupted = true;
      break;
    }
  }
  if (stop_fd >= 0) close(stop_fd);
  rec->end_ns = rec->interrupted ? monotonic_ns() : end_ns;
  gather(bench, rec);
  tick(*rec, rec->end_ns);
}

}  // namespace lightsim
