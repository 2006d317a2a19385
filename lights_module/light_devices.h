// The set_light operations behind the five light names, and the indicator
// routines they share.
#ifndef DREVIN_LIGHTS_LIGHT_DEVICES_H
#define DREVIN_LIGHTS_LIGHT_DEVICES_H

#include <hardware/lights.h>

// LCD backlight level from the colour's luminance.
int set_light_backlight(light_device_t* device, const light_state_t* state);
// Button backlight fully on for any colour, off for none.
int set_light_buttons(light_device_t* device, const light_state_t* state);
// The attention light has no hardware of its own.
int set_light_noop(light_device_t* device, const light_state_t* state);

// The battery and notification lights share the amber and green LEDs.
int set_light_battery(light_device_t* device, const light_state_t* state);
int set_light_notifications(light_device_t* device, const light_state_t* state);

// Decides what the shared LEDs show from the two stored states.
// Caller holds lights_lock.
int update_indicator(light_device_t* device);

// Shows one light state on the amber/green pair. Caller holds lights_lock.
int set_led_state(light_device_t* device, const light_state_t* state);

#endif
