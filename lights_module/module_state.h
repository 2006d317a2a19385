// Module-wide state shared by every light device and the two indicator threads.
// Lives in static storage from load to unload and is never reset.
#ifndef DREVIN_LIGHTS_MODULE_STATE_H
#define DREVIN_LIGHTS_MODULE_STATE_H

#include <hardware/lights.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "lights_export.h"

// Words read by the threads without the lock must be whole single words.
static_assert(std::atomic<int32_t>::is_always_lock_free, "atomic words must be lock-free");
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "atomic words are plain words");

// A light state as the module keeps it: the color word is read by the threads
// without the lock, the other four are touched only under it.
struct stored_light_state {
  std::atomic<uint32_t> color{0};
  int32_t flashMode = 0;
  int32_t flashOnMS = 0;
  int32_t flashOffMS = 0;
  int32_t brightnessMode = 0;

  void store(const light_state_t& state);
  light_state_t load() const;
  // Lit: some colour in the low 24 bits; the alpha byte never counts.
  bool lit() const { return (color.load() & 0x00FFFFFFu) != 0; }
};

// Whether a thread of a kind is recorded as started: the arbitration clears
// it before its only start. Only touched under lights_lock.
struct thread_record {
  bool recorded = false;

  void clear() { recorded = false; }
};

extern pthread_mutex_t lights_lock;
extern pthread_once_t init_once;

extern stored_light_state battery_state;
extern stored_light_state notification_state;

extern "C" {
// Which LED is the battery's in dual display: 0 amber, 1 green.
LIGHTS_EXPORT extern std::atomic<int32_t> main_led;
// The other LED, written by the alternating thread.
LIGHTS_EXPORT extern std::atomic<int32_t> alt_led;
// Creates lights_lock; run once per process through init_once.
LIGHTS_EXPORT int init_globals(void);
}

extern thread_record battery_thread;
extern thread_record alt_led_thread;
extern std::atomic<int32_t> battery_thread_run;
extern std::atomic<int32_t> alt_led_thread_run;
extern std::atomic<int32_t> battery_thread_busy;
extern std::atomic<int32_t> alt_led_thread_busy;
extern std::atomic<int32_t> last_status_len;
extern int32_t charge_amber_once;  // under lights_lock only
extern std::atomic<int32_t> write_warned;

#endif
