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
// Waits until the process has at most `n` threads.
bool wait_for_threads(int n, std::chrono::milliseconds timeout);

// The module, loaded once per process through the platform loader; fails the
// test on a load error.
const hw_module_t* lights_module();

light_state_t make_state(uint32_t color, int flash_mode = LIGHT_FLASH_NONE);

// A write as the tests compare it: attribute name and exact bytes.
using write_pair = std::pair<std::string, std::string>;
std::vector<write_pair> as_pairs(const std::vector<sandbox::event>& writes);

// Every lights test gets a fresh process (one test per process), a bench and
// the captured log. Without a bench the test fails with the bench's sentence.
class lights_test : public ::testing::Test {
 protected:
  void SetUp() override;
  // Closes every device the test opened and did not close itself; under the
  // leak run (DREVIN_LEAK_RUN set) first waits for the module's threads to end.
  void TearDown() override;

  sandbox::bench& bench() { return *bench_; }
  light_device_t* open_light(const char* name);
  // Closes a device from open_light before the test ends; returns close's result.
  int close_light(light_device_t* device);
  int set(light_device_t* device, uint32_t color, int flash_mode = LIGHT_FLASH_NONE);
  // Journal position, to look only at what follows.
  size_t mark() const { return bench_->size(); }
  std::vector<write_pair> writes_since(size_t from) const;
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
