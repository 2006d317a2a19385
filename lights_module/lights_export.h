// Symbols the platform and its tools may look up carry default visibility and
// C linkage; everything else in the module is hidden (see exports.map).
#ifndef DREVIN_LIGHTS_EXPORT_H
#define DREVIN_LIGHTS_EXPORT_H

#define LIGHTS_EXPORT __attribute__((visibility("default")))

#endif
