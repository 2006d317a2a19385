#ifndef DREVIN_LIGHTS_LOG_H
#define DREVIN_LIGHTS_LOG_H

// The tag of every line the module writes to the Android log.
#define LIGHTS_LOG_TAG "lights"

#endif
