#include "fast_forward.h"

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "emulation.h"

namespace lightsim {
namespace {

constexpr const char* scaler = LIGHTSIM_FAKETIME_LIBRARY;
// Set for the re-executed process, so that a scaler that failed to load is
// reported instead of re-executing for ever.
constexpr const char* reexec_mark = "LIGHTSIM_SPEED_PRELOADED";

bool scaler_loaded() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libfaketime") != std::string::npos) return true;
  }
  return false;
}

std::string rate_of(int speed) { return "+0 x" + std::to_string(speed); }

}  // namespace

bool ensure_speed(int speed, char** argv, std::string* why) {
  const char* rate = getenv("FAKETIME");
  if (scaler_loaded()) {
    if (speed > 1 && rate != nullptr && rate_of(speed) == rate) return true;
    *why = std::string("lightsim is already running under libfaketime (FAKETIME=") +
           (rate != nullptr ? rate : "") + "); leave it out and use --speed";
    return false;
  }
  if (speed <= 1) return true;
  if (getenv(reexec_mark) != nullptr) {
    *why = std::string("--speed: ") + scaler + " was preloaded but is not loaded";
    return false;
  }
  if (access(scaler, R_OK) != 0) {
    *why = std::string("--speed needs libfaketime (Debian package libfaketime; scripts/setup.sh "
                       "installs it): ") + scaler + ": " + std::strerror(errno);
    return false;
  }
  std::string preload = scaler;
  if (const char* old = getenv("LD_PRELOAD"); old != nullptr && *old != '\0') {
    preload += std::string(":") + old;
  }
  // Under emulation the preload is for the emulated lightsim only.
  emulation::set_program_env("LD_PRELOAD", preload);
  setenv("FAKETIME", rate_of(speed).c_str(), 1);
  setenv(reexec_mark, "1", 1);
  // Settings that would leave a clock unscaled or take the rate from elsewhere.
  for (const char* v : {"FAKETIME_DONT_FAKE_MONOTONIC", "DONT_FAKE_MONOTONIC", "FAKETIME_TIMESTAMP_FILE",
                        "FAKETIME_FOLLOW_FILE", "FAKETIME_START_AFTER_SECONDS",
                        "FAKETIME_START_AFTER_NUMCALLS"}) {
    unsetenv(v);
  }
  // This very program again; emulated, through the emulator (the kernel
  // cannot start an ARM program itself), by the path the emulator gives.
  std::string self = "/proc/self/exe";
  if (emulation::active) {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
      *why = std::string("--speed: cannot find lightsim's own path: ") + std::strerror(errno);
      return false;
    }
    self.assign(path, static_cast<size_t>(n));
  }
  std::vector<std::string> words = emulation::command(self);
  for (int i = 1; argv[i] != nullptr; ++i) words.emplace_back(argv[i]);
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  execvp(args[0], args.data());
  *why = std::string("--speed: re-executing lightsim with libfaketime failed: ") + std::strerror(errno);
  return false;
}

bool raise_scheduling(std::string* why) {
  sched_param p{};
  p.sched_priority = sched_get_priority_min(SCHED_RR);
  if (sched_setscheduler(0, SCHED_RR, &p) == 0) return true;
  *why = errno == EPERM ? "real-time needs root or ulimit -r"
                        : std::strerror(errno);
  return false;
}

void drop_scheduling() {
  sched_param p{};
  sched_setscheduler(0, SCHED_OTHER, &p);
}

}  // namespace lightsim
