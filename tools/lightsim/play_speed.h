// How fast lightsim plays: `--speed N` and `--speed max`.
//
// x1 runs on the real clock. Any other speed runs on the virtual clock
// (sandbox/virtual_clock.h), whose time moves only when every module
// thread sleeps: paced against real time at xN, unpaced at max.
#ifndef DREVIN_LIGHTSIM_PLAY_SPEED_H
#define DREVIN_LIGHTSIM_PLAY_SPEED_H

#include <string>

namespace lightsim {

constexpr int real_time = 1;
constexpr int max_paced_speed = 20;
// --speed max: as fast as the virtual clock moves.
constexpr int unpaced = 0;

inline bool on_virtual_clock(int speed) { return speed != real_time; }

// "x10", "max".
inline std::string speed_name(int speed) {
  return speed == unpaced ? "max" : "x" + std::to_string(speed);
}

}  // namespace lightsim

#endif
