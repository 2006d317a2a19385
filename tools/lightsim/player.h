// Plays a scenario on the process's monotonic clock: each step at its time,
// set_light on the device for its light or a new battery status text in the
// bench, while the journal and the log are gathered into the run record.
// Under --speed that clock, and every wait here, is scaled for the whole
// process; the player itself knows only how often to redraw.
#ifndef DREVIN_LIGHTSIM_PLAYER_H
#define DREVIN_LIGHTSIM_PLAYER_H

#include <hardware/lights.h>
#include <signal.h>

#include <array>
#include <functional>

#include "run_record.h"
#include "scenario.h"
#include "sysfs_bench.h"

namespace lightsim {

// One open device per light, indexed by light_id.
using light_devices = std::array<light_device_t*, all_lights.size()>;

// Called about every `tick_ms` of real time with the record so far and the time.
using tick_fn = std::function<void(const run_record&, int64_t now_ns)>;

constexpr int64_t tick_ms = 50;

int64_t monotonic_ns();

// Plays `sc` to its end, or until one of the signals in `stop` (which the
// caller keeps blocked) arrives; fills `rec` from scratch. `speed` is how
// much faster than real time the process's clock runs (1 without --speed).
void play(const scenario& sc, sandbox::bench& bench, const light_devices& devices,
          const sigset_t& stop, int speed, const tick_fn& tick, run_record* rec);

}  // namespace lightsim

#endif
