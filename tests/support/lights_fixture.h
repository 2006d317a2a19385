// A test process's view of the lights module: the bench at the real sysfs
// paths, the log capture, and the module loaded through the platform loader.
#ifndef DREVIN_TESTS_LIGHTS_FIXTURE_H
#define DREVIN_TESTS_LIGHTS_FIXTURE_H

#include <gtest/gtest.h>
#include <hardware/lights.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "pause_watch.h"
#include "sysfs_bench.h"

namespace testsupport {

// The process's one bench, built on first use; null with the reason when it
// cannot be built here.
sandbox::bench* process_bench(std::string* why);

// Threads of this program now (/proc/self/task, less an emulator's own).
int live_threads();
// Runs `work` on a thread of its own, joins it and returns once the thread
// has also left /proc/self/task: a join returns as soon as the thread's tid
// word is cleared, a moment before that (under emulation, only after the
// emulator's own clean-up of the thread). Fails the test if the thread is
// still listed 5 s after the join.
void run_on_own_thread(const std::function<void()>& work);
// Waits until the process has at most `n` threads; on the virtual clock,
// moving it up to `timeout` on.
bool wait_for_threads(int n, std::chrono::milliseconds timeout);

// The module, loaded once per process through the platform loader; fails the
// test on a load error.
const hw_module_t* lights_module();
// Before the first lights_module(): load it from `folder` instead of the
// build's output folder (the module's test build).
void load_module_from(const char* folder);

light_state_t make_state(uint32_t color, int flash_mode = LIGHT_FLASH_NONE);

// A write as the tests compare it: attribute name and exact bytes.
using write_pair = std::pair<std::string, std::string>;
std::vector<write_pair> as_pairs(const std::vector<sandbox::event>& writes);

// Every module thread has ended this long after a request that starts none:
// its longest pause (5 s and 1 ns), then one half-second step for a thread
// that waits for the guard.
constexpr int64_t threads_end_within_ns = 5'000'000'001 + 500'000'000;

// Names the cases of a test run on both clocks (a bool parameter: true for
// the real clock).
std::string clock_name(const ::testing::TestParamInfo<bool>& info);

// Every lights test gets a fresh process (one test per process), a bench and
// the captured log. Without a bench the test fails with the bench's sentence.
//
// The module's threads sleep on the virtual clock (sandbox/virtual_clock.h),
// which the test moves: the waits below move it up to their timeout, and
// the journal and the log carry its time. A test on the real clock says so.
class lights_test : public ::testing::Test {
 protected:
  virtual bool on_real_clock() const { return false; }

  void SetUp() override;
  // Closes every device the test opened and did not close itself. On the
  // virtual clock, first turns both indicator lights off and expects every
  // module thread to end within one pause and one half-second step; under
  // the leak run (DREVIN_LEAK_RUN set) on the real clock, waits for them.
  void TearDown() override;

  sandbox::bench& bench() { return *bench_; }
  light_device_t* open_light(const char* name);
  // Closes a device from open_light before the test ends; returns close's result.
  int close_light(light_device_t* device);
  int set(light_device_t* device, uint32_t color, int flash_mode = LIGHT_FLASH_NONE);
  // Journal position, to look only at what follows.
  size_t mark() const { return bench_->size(); }
  std::vector<write_pair> writes_since(size_t from) const;
  // The time the journal and the log are stamped with.
  int64_t now() const;
  // Moves the virtual clock on by `d`, running every step due meanwhile.
  void run_for(std::chrono::nanoseconds d);
  // Waits until `pred` holds for the events from `from` on.
  bool wait_events(const std::function<bool(const std::vector<sandbox::event>&)>& pred,
                   std::chrono::milliseconds timeout, size_t from) const;
  // Waits until at least `n` writes follow `from`.
  bool wait_for_writes(size_t from, size_t n, std::chrono::milliseconds timeout) const;
  // The first `what` after `from` by a thread other than the calling one (a
  // module thread's, where the test makes its requests from this thread);
  // tid 0 if none came within `timeout`.
  sandbox::event first_thread_event(sandbox::op what, size_t from,
                                    std::chrono::milliseconds timeout) const;
  // An exported symbol of the module.
  void* module_symbol(const char* name) const;
  int32_t exported_int(const char* name) const;

 private:
  void clear_indicator();

  sandbox::bench* bench_ = nullptr;
  std::vector<light_device_t*> open_devices_;
};

}  // namespace testsupport

#endif
