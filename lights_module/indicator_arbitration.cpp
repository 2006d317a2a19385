// The battery and notification lights share the amber and green LEDs: the
// notification alone, the battery alone with the charging watch, or both in
// turn.
#include <android/log.h>
#include <errno.h>

#include "indicator_threads.h"
#include "light_devices.h"
#include "lights_log.h"
#include "module_state.h"
#include "sysfs_paths.h"
#include "sysfs_writer.h"
#include "thread_marks.h"
#include "thread_steps.h"

namespace {

constexpr uint32_t red_byte = 0xFF0000u;
constexpr uint32_t green_byte = 0x00FF00u;

int store_and_update(stored_light_state& target, light_device_t* device,
                     const light_state_t* state) {
  if (device == nullptr || state == nullptr) return -EINVAL;
  pthread_mutex_lock(&lights_lock);
  target.store(*state);
  update_indicator(device);
  pthread_mutex_unlock(&lights_lock);
  return 0;
}

}  // namespace

void stop_indicator_threads() {
  // Counted first: a thread that raises its run flag after this sees itself
  // superseded (thread_steps.cpp).
  THREAD_MARK("arbitration count");
  count_arbitration();
  THREAD_MARK("arbitration clear");
  alt_led_thread.clear();
  alt_led_thread_run.store(0);
  battery_thread.clear();
  battery_thread_run.store(0);
}

int set_light_battery(light_device_t* device, const light_state_t* state) {
  return store_and_update(battery_state, device, state);
}

int set_light_notifications(light_device_t* device, const light_state_t* state) {
  return store_and_update(notification_state, device, state);
}

int update_indicator(light_device_t* device) {
  // Every request starts over from the stored pair: the threads are stopped
  // first and at most one is started again.
  stop_indicator_threads();

  if (!battery_state.lit()) {
    const light_state_t notification = notification_state.load();
    set_led_state(device, &notification);
    return 0;
  }

  const uint32_t battery_color = battery_state.color.load();
  if (notification_state.lit()) {
    if ((battery_color & red_byte) != 0) {
      main_led.store(0);
      write_int(AMBER_LED_FILE, 1);
      write_int(GREEN_LED_FILE, 0);
    } else if ((battery_color & green_byte) != 0) {
      main_led.store(1);
      write_int(AMBER_LED_FILE, 0);
      write_int(GREEN_LED_FILE, 1);
    } else {
      __android_log_print(ANDROID_LOG_ERROR, LIGHTS_LOG_TAG,
                          "set_led_state (dual) unexpected color: bcolorRGB=%08x\n",
                          battery_color & 0x00FFFFFFu);
    }
    start_alt_led_thread();
    return 0;
  }

  if ((battery_color & green_byte) != 0 && check_battery_status(1) != 0) {
    charge_amber_once = 1;
    start_battery_thread();
  }
  const light_state_t battery = battery_state.load();
  set_led_state(device, &battery);
  return 0;
}
