// The two background threads of the shared indicator: the battery watcher
// and the alternating thread, with their starters.
#ifndef DREVIN_LIGHTS_INDICATOR_THREADS_H
#define DREVIN_LIGHTS_INDICATOR_THREADS_H

#include "lights_export.h"

extern "C" {
// Starts the battery watcher unless one is recorded.
LIGHTS_EXPORT int start_battery_thread(void);
// The watcher: checks the battery status every five seconds until the
// battery is full or an arbitration stops it.
LIGHTS_EXPORT void* battery_level_check(void* arg);

// Starts the alternating thread unless one is recorded.
LIGHTS_EXPORT int start_alt_led_thread(void);
// Alternates the main LED (2 s) and the other LED (1 s) until stopped.
LIGHTS_EXPORT void* alt_led_handle(void* arg);
}

// Reads the battery status once and acts on a change. Returns non-zero while
// a charging indication is wanted (see battery_watcher.cpp).
int check_battery_status(int report_charging);

// Tells every indicator thread started so far to stop. Caller holds lights_lock.
void stop_indicator_threads();

#endif
