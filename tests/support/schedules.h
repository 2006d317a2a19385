// Runs a case under every schedule of the threads on the virtual clock:
// every order of the threads due at the same time and, with marks, every
// choice at the marks of the module's test build, up to a number of
// preemptions (picking another thread than the one stopped at a mark).
#ifndef DREVIN_TESTS_SCHEDULES_H
#define DREVIN_TESTS_SCHEDULES_H

#include <functional>
#include <string>

namespace testsupport {

struct schedules_run {
  int runs = 0;               // schedules run
  bool complete = false;      // every one within the bound, none failed
};

// Runs `run` once per schedule, depth first; `run` must start with no
// thread on the clock and end with none, and make the same choices when
// given the same ones. Stops at the first run that fails a check, naming
// its choices, and prints the count under `name`. `preemptions` < 0: ties
// only, marks ignored; every_schedule: no bound.
constexpr int every_schedule = 1 << 30;
schedules_run explore(const std::string& name, int preemptions, const std::function<void()>& run);

}  // namespace testsupport

#endif
