// Plays one fixed indicator scenario against lights.drevin.so, loaded through
// the platform loader, on plain files at the real sysfs paths.
//
// Meant to run under strace: the checks read the kernel's view of every
// open/write/read and the module's own log lines on stderr. The driver only
// acts, says when it acts, and at the end prints what the files hold.
//
// stdout: one line per step, "@<CLOCK_MONOTONIC ns> <label>", each a single
// write so that the trace shows where every step falls. The battery status is
// changed by a short-lived child process (a rename over the file), so that its
// writes are never mistaken for the module's.
//
// With DREVIN_BENCH=board (the kernel stage's machine) the files are the
// kernel's own nodes: nothing is mounted, the child sets the status through
// the board's session of this process, and the final bytes are the board's
// record of the last store to each.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <hardware/lights.h>

#include "module_loader.h"
#include "private_mounts.h"
#include "sanitizer_threads.h"
#include "sysfs_bench.h"

namespace {

constexpr const char* status_path = "/sys/class/power_supply/battery/status";
constexpr const char* status_staging = "/sys/class/power_supply/battery/status.next";
constexpr const char* led_dirs[] = {"/sys/class/leds/amber", "/sys/class/leds/green",
                                    "/sys/class/leds/button-backlight",
                                    "/sys/class/leds/lcd-backlight"};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "driver: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

void mark(const std::string& label) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[160];
  const int n = std::snprintf(line, sizeof line, "@%lld %s\n",
                              static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                              label.c_str());
  if (n <= 0 || write(STDOUT_FILENO, line, static_cast<size_t>(n)) != n) die("marker");
}

void write_file(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die(std::string("create ") + path);
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die(path);
  close(fd);
}

// A private mount namespace with a tmpfs over /sys/class: the module's paths
// are unchanged, the files behind them are ours.
void build_fake_sysfs(const std::string& status) {
  std::string why;
  if (!sandbox::enter_private_mounts(&why)) {
    std::fprintf(stderr, "driver: %s\n", why.c_str());
    std::exit(2);
  }
  if (mount("independent", "/sys/class", "tmpfs", 0, "mode=0755") != 0) die("tmpfs /sys/class");
  for (const char* dir : {"/sys/class/leds", "/sys/class/power_supply",
                          "/sys/class/power_supply/battery"}) {
    if (mkdir(dir, 0755) != 0) die(dir);
  }
  for (const char* dir : led_dirs) {
    if (mkdir(dir, 0755) != 0) die(dir);
    write_file((std::string(dir) + "/brightness").c_str(), "");
    write_file((std::string(dir) + "/blink").c_str(), "");
  }
  write_file(status_path, status);
}

// The kernel's nodes, when the driver plays on them.
sandbox::bench* board = nullptr;

void set_status(const std::string& text) {
  mark("status " + std::to_string(text.size()));
  const pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0 && board != nullptr) {
    board->set_status(text);
    _exit(0);
  }
  if (child == 0) {
    // Replace, never rewrite in place: a poll must not see a half-written file.
    const int fd = open(status_staging, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(3);
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    _exit(ok && rename(status_staging, status_path) == 0 ? 0 : 4);
  }
  int wstatus = 0;
  if (waitpid(child, &wstatus, 0) != child || !WIFEXITED(wstatus) ||
      WEXITSTATUS(wstatus) != 0) {
    die("status writer");
  }
}

void pause_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

struct devices {
  light_device_t* battery = nullptr;
  light_device_t* notifications = nullptr;
};

light_device_t* open_light(const hw_module_t* module, const char* name) {
  hw_device_t* device = nullptr;
  const int rc = module->methods->open(module, name, &device);
  if (rc != 0 || device == nullptr) {
    errno = -rc;
    die(std::string("open ") + name);
  }
  return reinterpret_cast<light_device_t*>(device);
}

void set(light_device_t* device, const char* name, uint32_t color, int mode) {
  char label[80];
  std::snprintf(label, sizeof label, "set %s %08X %d", name, color, mode);
  mark(label);
  light_state_t state{};
  state.color = color;
  state.flashMode = mode;
  const int rc = device->set_light(device, &state);
  mark("done " + std::to_string(rc));
}

constexpr uint32_t green = 0xFF00FF00u;
constexpr uint32_t red = 0xFFFF0000u;
constexpr uint32_t blue = 0xFF0000FFu;
constexpr uint32_t off = 0x00000000u;

struct scenario {
  const char* name;
  const char* initial_status;
  void (*play)(const devices&);
};

const scenario scenarios[] = {
    // No thread is created, and none writes afterwards.
    {"notification_blink_green", "Discharging\n",
     [](const devices& d) {
       set(d.notifications, "notifications", green, 1);
       pause_ms(500);
     }},
    // Watcher starts at t0 and polls at t0, t0+5 (sees Full), then ends
    // after that pause, at t0+10.
    {"battery_charging_to_full", "Charging\n",
     [](const devices& d) {
       set(d.battery, "battery", green, 0);
       pause_ms(2000);
       set_status("Full\n");
       pause_ms(8500);
     }},
    // Passes at +0, +2, +3, +5.
    {"dual_red", "Discharging\n",
     [](const devices& d) {
       set(d.notifications, "notifications", green, 1);
       set(d.battery, "battery", red, 0);
       pause_ms(5500);
     }},
    {"dual_green", "Discharging\n",
     [](const devices& d) {
       set(d.notifications, "notifications", green, 1);
       set(d.battery, "battery", green, 0);
       pause_ms(3500);
     }},
    // Green first, so that the blue request must leave main_led at green.
    // The blue thread tries the guard at +0.7, +1.2, +1.7, +2.2 s: never just
    // as the green thread leaves it (+2 s), so it enters at +2.2 s.
    {"dual_blue", "Discharging\n",
     [](const devices& d) {
       set(d.notifications, "notifications", green, 1);
       set(d.battery, "battery", green, 0);
       pause_ms(700);
       set(d.battery, "battery", blue, 0);
       pause_ms(5000);
     }},
    // Red alternation, re-arbitrated to green inside its 1 s phase (2 s to
    // 3 s); the green thread tries at +2.3, +2.8, +3.3 and enters at +3.3
    // (passes at +3.3, +5.3). The battery goes dark inside its 1 s phase.
    {"dual_rearbitration", "Discharging\n",
     [](const devices& d) {
       set(d.notifications, "notifications", green, 1);
       set(d.battery, "battery", red, 0);
       pause_ms(2300);
       set(d.battery, "battery", green, 0);
       pause_ms(3500);
       set(d.battery, "battery", off, 0);
       pause_ms(1000);
     }},
    // A red thread in its 2 s pause; a green request starts a second thread,
    // which tries the guard at +0.7, +1.2, +1.7, +2.2 s, and the battery goes
    // dark while it waits: it takes the guard at +2.2, after the red thread
    // left at +2, and ends without a pass.
    {"alternator_superseded_waiting", "Discharging\n",
     [](const devices& d) {
       set(d.notifications, "notifications", green, 1);
       set(d.battery, "battery", red, 0);
       pause_ms(700);
       set(d.battery, "battery", green, 0);
       pause_ms(300);
       set(d.battery, "battery", off, 0);
       pause_ms(1700);
     }},
    // Both requests fall inside the first watcher's 5 s pause. The second
    // watcher tries the guard every half second from +1.2 s: at +4.7, before
    // the first one leaves (+5 s), and at +5.2, after.
    {"watcher_superseded", "Charging\n",
     [](const devices& d) {
       set(d.battery, "battery", green, 0);
       pause_ms(1200);
       set(d.battery, "battery", green, 0);
       pause_ms(300);
       set(d.battery, "battery", off, 0);
       pause_ms(4500);
     }},
};

void dump_final_files() {
  for (const char* dir : led_dirs) {
    for (const char* attr : {"brightness", "blink"}) {
      const std::string path = std::string(dir) + "/" + attr;
      sandbox::attr which{};
      if (board != nullptr) {
        if (sandbox::attr_from_path(path, &which) && access(path.c_str(), F_OK) == 0) {
          std::string shown;
          for (char c : board->value(which)) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
          mark("file " + path + " " + shown);
        }
        continue;
      }
      char content[32] = {};
      const int fd = open(path.c_str(), O_RDONLY);
      if (fd < 0) die(path);
      const ssize_t got = read(fd, content, sizeof content - 1);
      close(fd);
      std::string shown;
      for (ssize_t i = 0; i < got; ++i) {
        shown += content[i] == '\n' ? std::string("\\n") : std::string(1, content[i]);
      }
      mark("file " + path + " " + shown);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SCENARIO\n", argv[0]);
    return 2;
  }
  const scenario* chosen = nullptr;
  for (const scenario& s : scenarios) {
    if (std::strcmp(s.name, argv[1]) == 0) chosen = &s;
  }
  if (chosen == nullptr) {
    std::fprintf(stderr, "driver: unknown scenario %s\n", argv[1]);
    return 2;
  }

  // Before the module is loaded: unshare needs a single-threaded process.
  const char* bench_kind = std::getenv("DREVIN_BENCH");
  if (bench_kind != nullptr && std::strcmp(bench_kind, "board") == 0) {
    std::string why;
    board = sandbox::bench::start(&why).release();
    if (board == nullptr) {
      std::fprintf(stderr, "driver: %s\n", why.c_str());
      return 2;
    }
    board->set_status(chosen->initial_status);
  } else {
    build_fake_sysfs(chosen->initial_status);
  }
  // Before "start": only the module's threads may appear in the trace after it.
  testsupport::retire_sanitizer_thread();

  const platform::load_result loaded = platform::load_hw_module("lights", "drevin");
  if (loaded.module == nullptr) {
    std::fprintf(stderr, "driver: load %s: %s\n", loaded.path.c_str(), loaded.detail.c_str());
    return 2;
  }
  devices d;
  d.battery = open_light(loaded.module, "battery");
  d.notifications = open_light(loaded.module, "notifications");

  mark("start");
  chosen->play(d);
  mark("end");
  dump_final_files();
  // Threads still running now are ended by the exit; the checks look only
  // at what happened before "end".
  return 0;
}
