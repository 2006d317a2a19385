/*
 * Turns an SVG file into a PNG by running rsvg-convert as a child process. svg_to_png first checks
 * the PATH with png_converter_available, so a missing tool gives a readable reason rather than a
 * spawn error. It then spawns the converter with an empty signal mask and ordinary scheduling,
 * waits for it, and counts only a normal exit with status 0 as success.
 */
#include "png_export.h"

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

// The current environment, which the converter receives whole.
extern char** environ;

namespace lightsim {
namespace {

constexpr const char* converter = "rsvg-convert";

}  // namespace

bool png_converter_available() {
  const char* path = std::getenv("PATH");
  // With PATH unset, only the two usual system directories are searched.
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry stands for the current directory, as the shell treats it.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + converter;
    if (access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// why must point to a string whenever the call can fail; on success it is left untouched.
bool svg_to_png(const std::string& svg_path, const std::string& png_path, std::string* why) {
  if (!png_converter_available()) {
    *why = "rsvg-convert is not installed (Debian package librsvg2-bin)";
    return false;
  }
  // The caller blocks its stop signals; the converter should not inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Nor the real-time scheduling a fast run asks for.
  sched_param normal{};
  posix_spawnattr_setschedpolicy(&attr, SCHED_OTHER);
  // The zeroed parameter gives priority 0, the only priority SCHED_OTHER accepts.
  posix_spawnattr_setschedparam(&attr, &normal);
  // The mask and scheduling set above take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSCHEDULER);
  std::string out_flag = "--output=" + png_path;
  char* argv[] = {const_cast<char*>(converter), const_cast<char*>("--background-color=white"),
                  out_flag.data(), const_cast<char*>(svg_path.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH itself and returns an error number instead of setting errno.
  const int rc = posix_spawnp(&pid, converter, nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    *why = std::string("rsvg-convert could not be started: ") + std::strerror(rc);
    return false;
  }
  int status = 0;
  // A signal that interrupts the wait only restarts it; any other error gives up.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *why = std::string("waiting for rsvg-convert failed: ") + std::strerror(errno);
      return false;
    }
  }
  // A converter killed by a signal counts as a failure, as does any non-zero exit status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = "rsvg-convert failed on " + svg_path;
    return false;
  }
  return true;
}

}  // namespace lightsim
