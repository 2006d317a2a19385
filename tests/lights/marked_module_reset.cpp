// Built into the module's test build only: puts the module's state back as
// it is at load, so that a test can run one case under many schedules in
// one process. Every module thread must have ended first.
#include "module_state.h"

extern "C" __attribute__((visibility("default"))) void marked_module_reset(void) {
  battery_state.store(light_state_t{});
  notification_state.store(light_state_t{});
  main_led.store(0);
  alt_led.store(0);
  battery_thread.clear();
  alt_led_thread.clear();
  battery_thread_run.store(1);
  alt_led_thread_run.store(1);
  battery_thread_busy.store(0);
  alt_led_thread_busy.store(0);
  last_status_len.store(0);
  charge_amber_once = 0;
  write_warned.store(0);
}
