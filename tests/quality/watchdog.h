// Ends the process when a group of threads stops making progress, so that a
// deadlock fails the test at once instead of hanging the suite until the
// runner's timeout.
#ifndef DREVIN_TESTS_QUALITY_WATCHDOG_H
#define DREVIN_TESTS_QUALITY_WATCHDOG_H

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quality {

class watchdog {
 public:
  // `progress` holds one counter per watched thread, bumped after every call.
  watchdog(const std::vector<std::atomic<long>>& progress, std::chrono::seconds stall_limit);
  ~watchdog();
  watchdog(const watchdog&) = delete;
  watchdog& operator=(const watchdog&) = delete;

 private:
  std::atomic<bool> watching_{true};
  std::thread thread_;
};

}  // namespace quality

#endif
