/*
 * Polls what the process holds. open_descriptors counts the entries of /proc/self/fd. Each wait
 * repeats its check with short sleeps until the check holds or a steady-clock deadline passes.
 */
#include "process_resources.h"

#include <dirent.h>

#include <thread>

#include "lights_fixture.h"

namespace quality {

int open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  // With entries 0, 1 and 2 plus the listing's own 3, n is 4, so 3 is returned.
  return n - 1;  // the listing's own descriptor
}

bool wait_for_resources(int fds, int threads, std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (open_descriptors() <= fds && testsupport::live_threads() <= threads) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool wait_for_releases(const sandbox::bench& bench, std::chrono::milliseconds timeout) {
  // A negative count marks a bench that tracks no opens.
  if (bench.open_files() < 0) return true;  // the board: see the header
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (bench.open_files() != 0) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quality
