// The clock a play runs on (play_speed.h). At x1 it is the real monotonic
// clock. At any other speed it is the virtual clock: the module's threads
// sleep on it, the bench stamps its journal with its time and the steps
// are applied at their exact times, so that what a play writes does not
// depend on how busy the machine is.
#ifndef DREVIN_LIGHTSIM_PLAY_CLOCK_H
#define DREVIN_LIGHTSIM_PLAY_CLOCK_H

#include <cstdint>
#include <memory>

#include "sysfs_bench.h"

namespace lightsim {

class play_clock {
 public:
  virtual ~play_clock() = default;
  virtual int64_t now() const = 0;
  // Until the clock reads `until_ns`, or for about `real_ns` of real time,
  // whichever ends first; true if a stop signal was read from `stop_fd`
  // (below 0: none can come) meanwhile.
  virtual bool wait(int64_t until_ns, int64_t real_ns, int stop_fd) = 0;
  // Lets every module thread finish what it does at this time.
  virtual void settle() {}
  // The virtual clock's seed; 0 for the real clock.
  virtual uint64_t seed() const { return 0; }
};

std::unique_ptr<play_clock> real_clock();
// Starts the virtual clock for the module that `module_address` lies in,
// with the calling thread as the one that moves it, paced at `speed` times
// real time (unpaced for --speed max). Once per process.
std::unique_ptr<play_clock> virtual_clock(const void* module_address, sandbox::bench& bench,
                                          int speed);

// CLOCK_MONOTONIC, in ns.
int64_t real_ns();

}  // namespace lightsim

#endif
