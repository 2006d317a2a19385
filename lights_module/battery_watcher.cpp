// Follows the kernel's battery status while the battery light alone shows a
// colour with green: amber while charging, green once full.
#include <android/log.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "indicator_threads.h"
#include "lights_log.h"
#include "module_state.h"
#include "sysfs_paths.h"
#include "sysfs_writer.h"
#include "thread_steps.h"

namespace {

// The status is told by its length alone: "Charging\n" and "Full\n".
constexpr int32_t status_len_charging = 9;
constexpr int32_t status_len_full = 5;
constexpr size_t status_buffer_size = 20;

int32_t read_status_length() {
  char buffer[status_buffer_size] = {};
  const int fd = open(BATTERY_STATUS_FILE, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // A failed or short read leaves zeros: the length says what was read.
    const ssize_t got = read(fd, buffer, sizeof buffer);
    (void)got;
    close(fd);
  }
  return static_cast<int32_t>(strnlen(buffer, sizeof buffer));
}

}  // namespace

int check_battery_status(int report_charging) {
  const int32_t len = read_status_length();

  // In dual display the alternating thread owns the LEDs; a status seen now
  // is acted on by the first check after one light goes dark.
  if (len == last_status_len.load() || (battery_state.lit() && notification_state.lit())) {
    return (report_charging != 0 && len == status_len_charging) ? 1 : 0;
  }
  last_status_len.store(len);

  if (len == status_len_charging) {
    write_int(AMBER_LED_FILE, 1);
    write_int(GREEN_LED_FILE, 0);
    return report_charging != 0 ? 1 : 0;
  }
  if (len == status_len_full) {
    write_int(AMBER_LED_FILE, 0);
    write_int(GREEN_LED_FILE, 1);
    battery_thread_run.store(0);  // the watcher ends after its current pause
    return 0;
  }
  return report_charging;
}

extern "C" int start_battery_thread(void) {
  __android_log_print(ANDROID_LOG_INFO, LIGHTS_LOG_TAG, "%s: start thread", "start_battery_thread");
  if (battery_thread.recorded) return 0;
  return create_indicator_thread(battery_level_check, battery_thread);
}

extern "C" void* battery_level_check(void* arg) {
  const uint32_t started = thread_start_count(arg, "lights-battery");
  // An older watcher leaves its loop at the end of its pause.
  take_busy_guard(battery_thread_busy);
  // A watcher stopped while it waited still takes and releases the guard and
  // says it is done, but makes no check.
  raise_run_flag(battery_thread_run, started);
  // The first check comes at once; then one every five seconds.
  while (battery_thread_run.load() != 0) {
    check_battery_status(0);
    pause_for(5, 1);
  }
  __android_log_print(ANDROID_LOG_INFO, LIGHTS_LOG_TAG, "%s: done with thread",
                      "battery_level_check");
  battery_thread_busy.store(0);
  return nullptr;
}
