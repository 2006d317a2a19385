// Plays a scenario on a play clock (play_clock.h): each step at its time,
// set_light on the device for its light or a new battery status text in the
// bench, while the journal, the module's threads and its log are gathered
// into the run record.
#ifndef DREVIN_LIGHTSIM_PLAYER_H
#define DREVIN_LIGHTSIM_PLAYER_H

#include <hardware/lights.h>
#include <signal.h>

#include <array>
#include <functional>

#include "play_clock.h"
#include "run_record.h"
#include "scenario.h"
#include "sysfs_bench.h"

namespace lightsim {

// One open device per light, indexed by light_id.
using light_devices = std::array<light_device_t*, all_lights.size()>;

// Called about every `tick_ms` of real time with the record so far and the time.
using tick_fn = std::function<void(const run_record&, int64_t now_ns)>;

constexpr int64_t tick_ms = 50;

// Plays `sc` to its end, or until one of the signals in `stop` (which the
// caller keeps blocked) arrives; fills `rec` from scratch. `speed` is the
// play's (play_speed.h), for the record.
void play(const scenario& sc, sandbox::bench& bench, const light_devices& devices,
          const sigset_t& stop, play_clock& clock, int speed, const tick_fn& tick, run_record* rec);

}  // namespace lightsim

#endif
