// --speed: plays faster than real time with Debian's libfaketime preloaded
// into lightsim, and so into the module it loads, the bench server it forks
// and the programs it starts. Every clock read, pause and timed wait of the
// process then runs on one clock scaled by the same factor; lightsim has no
// clock code of its own for it.
#ifndef DREVIN_LIGHTSIM_FAST_FORWARD_H
#define DREVIN_LIGHTSIM_FAST_FORWARD_H

#include <string>

namespace lightsim {

constexpr int max_speed = 20;

// Makes sure the process runs on a clock `speed` times faster than real time.
// Above 1, the first call re-executes lightsim with the clock scaler
// preloaded, and so returns only on failure; in the re-executed process it
// checks that the scaler is loaded with that factor. False with a reason
// when the speed cannot be had (libfaketime missing, or lightsim already
// under another scaler).
bool ensure_speed(int speed, char** argv, std::string* why);

// At N times real time every scheduling delay of the host shows N times
// larger in the outputs: a thread kept off the CPU for 30 ms by a busy
// machine is 0.3 s late at x10. So a fast run asks for round-robin real-time
// scheduling at the lowest priority, which the threads and processes started
// afterwards (the module's threads, the bench server) inherit. Call it while
// the process has one thread. False with the reason when refused; the run
// then goes on with normal scheduling.
bool raise_scheduling(std::string* why);
// Back to normal scheduling for the calling thread, for the work after the
// play (drawing and writing the outputs).
void drop_scheduling();

}  // namespace lightsim

#endif
