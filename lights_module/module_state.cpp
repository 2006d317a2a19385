/*
 * Defines the module-wide state declared in module_state.h, and the copies between a platform
 * light_state_t and its stored form, in which only the color word is atomic.
 */
#include "module_state.h"

// Not initialized here: init_globals creates it, once, through init_once when the first device is
// opened.
pthread_mutex_t lights_lock;
pthread_once_t init_once = PTHREAD_ONCE_INIT;

stored_light_state battery_state;
stored_light_state notification_state;

std::atomic<int32_t> main_led{0};
std::atomic<int32_t> alt_led{0};

thread_record battery_thread;
thread_record alt_led_thread;
// The run flags start raised: a thread clears nothing it did not see set.
std::atomic<int32_t> battery_thread_run{1};
std::atomic<int32_t> alt_led_thread_run{1};
std::atomic<int32_t> battery_thread_busy{0};
std::atomic<int32_t> alt_led_thread_busy{0};
std::atomic<int32_t> last_status_len{0};
int32_t charge_amber_once = 0;
std::atomic<int32_t> write_warned{0};

// Called with lights_lock held; color goes through its atomic so that threads can read it
// unlocked.
void stored_light_state::store(const light_state_t& state) {
  color.store(state.color);
  flashMode = state.flashMode;
  flashOnMS = state.flashOnMS;
  flashOffMS = state.flashOffMS;
  brightnessMode = state.brightnessMode;
}

// Starts from a zeroed record, so any field not copied below reads 0.
light_state_t stored_light_state::load() const {
  light_state_t state{};
  state.color = color.load();
  state.flashMode = flashMode;
  state.flashOnMS = flashOnMS;
  state.flashOffMS = flashOffMS;
  state.brightnessMode = brightnessMode;
  return state;
}

extern "C" int init_globals(void) {
  return pthread_mutex_init(&lights_lock, nullptr);
}
