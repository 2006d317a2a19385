#include "player.h"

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

// Sleeps until `deadline_ns`; true if a stop signal came first.
bool wait_until(int64_t deadline_ns, const sigset_t& stop) {
  const int64_t left = deadline_ns - monotonic_ns();
  if (left <= 0) return false;
  timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
  const int sig = sigtimedwait(&stop, nullptr, &ts);
  return sig > 0;
}

}  // namespace

int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void play(const scenario& sc, sandbox::bench& bench, const light_devices& devices,
          const sigset_t& stop, const tick_fn& tick, run_record* rec) {
  *rec = run_record{};
  rec->caller_tid = gettid();
  rec->initial_status = bench.value(sandbox::attr::battery_status);
  gather(bench, rec);  // the record keeps the journal whole, from its first event
  rec->start_ns = monotonic_ns();
  const int64_t end_ns = rec->start_ns + sc.length_ms * ns_per_ms;
  int64_t next_tick = rec->start_ns;
  size_t next = 0;
  for (;;) {
    int64_t now = monotonic_ns();
    while (next < sc.steps.size() && rec->start_ns + sc.steps[next].at_ms * ns_per_ms <= now) {
      applied_step a;
      a.index = next;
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
      while (next_tick <= now) next_tick += tick_ms * ns_per_ms;
    }
    int64_t deadline = std::min(next_tick, end_ns);
    if (next < sc.steps.size()) {
      deadline = std::min(deadline, rec->start_ns + sc.steps[next].at_ms * ns_per_ms);
    }
    if (wait_until(deadline, stop)) {
      rec->interrupted = true;
      break;
    }
  }
  rec->end_ns = rec->interrupted ? monotonic_ns() : end_ns;
  gather(bench, rec);
  tick(*rec, rec->end_ns);
}

}  // namespace lightsim
