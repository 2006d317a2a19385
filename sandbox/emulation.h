// Whether this process runs under user-mode emulation, as the handset build's
// tests and tools do on the desk (its toolchain file names the emulator), and
// what that changes for the bench, the tests and the tools. Built natively,
// every answer here is the plain one.
//
// - qemu-arm runs one thread of its own (its RCU thread) in every emulated
//   process, and lists it in /proc/self/task beside the program's threads.
//   It starts before the program's code and never opens the program's files.
// - An ARM program cannot exec another ARM program directly: the kernel runs
//   it only through a binfmt_misc registration, which would change the whole
//   machine. Programs of this build are started through the emulator instead.
// - Test time limits (ctest's TIMEOUT) grow by `tolerance_factor`
//   (tests/CMakeLists.txt), and so does the slack the timing tests allow
//   beyond a pause (tests/support/timing_slack.h); the intervals the code
//   must keep stay the same.
#ifndef DREVIN_SANDBOX_EMULATION_H
#define DREVIN_SANDBOX_EMULATION_H

#include <cstdlib>
#include <string>
#include <vector>

namespace emulation {

#ifdef DREVIN_EMULATOR
// The same ARM binaries also run natively, on a real ARM kernel (the kernel
// stage's machine, scripts/arm_machine.sh), which says so in the
// environment of everything it runs: DREVIN_NATIVE_ARM=1.
inline bool active() {
  static const bool emulated = std::getenv("DREVIN_NATIVE_ARM") == nullptr;
  return emulated;
}
constexpr const char* emulator = DREVIN_EMULATOR;
// Slower either way: the machine emulates the whole system.
constexpr int tolerance_factor = DREVIN_EMULATION_FACTOR;
#else
constexpr bool active() { return false; }
constexpr const char* emulator = "";
constexpr int tolerance_factor = 1;
#endif

// Threads of the emulator's own in this process.
inline int own_threads() { return active() ? 1 : 0; }

// The words that start `program`, a program of this build.
inline std::vector<std::string> command(const std::string& program) {
  if (!active()) return {program};
  return {emulator, program};
}

// Sets `name` for the programs of this build that this process starts from
// now on (call it in the child, before exec). Under emulation it reaches the
// emulated program only, not the emulator or a tracer in front of it: each of
// those would refuse an ARM library in LD_PRELOAD with a line on stderr.
inline void set_program_env(const char* name, const std::string& value) {
  if (!active()) {
    setenv(name, value.c_str(), 1);
    return;
  }
  // qemu's own variable: a comma-separated list of NAME=value for the guest.
  const char* before = std::getenv("QEMU_SET_ENV");
  std::string list = before != nullptr && *before != '\0' ? std::string(before) + "," : "";
  list += std::string(name) + "=" + value;
  setenv("QEMU_SET_ENV", list.c_str(), 1);
}

}  // namespace emulation

#endif
