#include "player.h"

#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "module_log.h"
#include "module_threads.h"

namespace lightsim {
namespace {

constexpr int64_t ns_per_ms = 1000000;

void gather(const sandbox::bench& bench, run_record* rec) {
  for (sandbox::event& e : bench.events(rec->events.size())) rec->events.push_back(std::move(e));
  for (log_entry& l : module_log_since(rec->log.size())) rec->log.push_back(std::move(l));
}

// Before every look at the record, and after gather(): a thread has its id
// before it touches a file. Not at every step: the list is copied whole.
void gather_threads(run_record* rec) { rec->threads = module_threads(); }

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

}  // namespace

void play(const scenario& sc, sandbox::bench& bench, const light_devices& devices,
          const sigset_t& stop, play_clock& clock, int speed, const tick_fn& tick, run_record* rec) {
  *rec = run_record{};
  rec->pid = getpid();
  rec->caller_tid = gettid();
  rec->speed = speed;
  rec->seed = clock.seed();
  rec->initial_status = bench.value(sandbox::attr::battery_status);
  // The stop signals stay blocked; they are read from here instead.
  const int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  gather(bench, rec);  // the record keeps the journal whole, from its first event
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  const int64_t real_start = real_ns();
  rec->start_ns = clock.now();
  rec->start_wall_ns = static_cast<int64_t>(wall.tv_sec) * 1000000000 + wall.tv_nsec;
  const int64_t end_ns = rec->start_ns + sc.length_ms * ns_per_ms;
  // The views redraw at the same real rate whatever the speed.
  const int64_t tick_ns = tick_ms * ns_per_ms;
  int64_t next_tick = real_start;
  size_t next = 0;
  for (;;) {
    int64_t now = clock.now();
    while (next < sc.steps.size() && rec->start_ns + sc.steps[next].at_ms * ns_per_ms <= now) {
      applied_step a;
      a.index = next;
      a.due_ns = rec->start_ns + sc.steps[next].at_ms * ns_per_ms;
      a.mono_ns = clock.now();
      a.result = apply(sc.steps[next], bench, devices);
      rec->applied.push_back(a);
      ++next;
      now = clock.now();
    }
    gather(bench, rec);
    if (now >= end_ns && next == sc.steps.size()) break;
    const int64_t real = real_ns();
    if (real >= next_tick) {
      gather_threads(rec);
      tick(*rec, now);
      while (next_tick <= real) next_tick += tick_ns;
    }
    int64_t until = end_ns;
    if (next < sc.steps.size()) until = std::min(until, rec->start_ns + sc.steps[next].at_ms * ns_per_ms);
    if (clock.wait(until, next_tick - real, stop_fd)) {
      rec->interrupted = true;
      break;
    }
  }
  if (stop_fd >= 0) close(stop_fd);
  rec->end_ns = rec->interrupted ? clock.now() : end_ns;
  clock.settle();
  gather(bench, rec);
  gather_threads(rec);
  rec->real_seconds = static_cast<double>(real_ns() - real_start) / 1e9;
  tick(*rec, rec->end_ns);
}

}  // namespace lightsim
