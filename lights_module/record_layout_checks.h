// Compile-time checks that the hardware module records the module is built
// against have the platform's published layout for the target: the host
// stand-ins in a desk build, the platform's own headers in a platform tree.
// A layout mistake fails the build rather than the handset.
#ifndef DREVIN_LIGHTS_RECORD_LAYOUT_CHECKS_H
#define DREVIN_LIGHTS_RECORD_LAYOUT_CHECKS_H

#include <hardware/lights.h>

#include <stddef.h>

#ifdef __cplusplus
// C++ spells the compile-time check static_assert.
#define DREVIN_LAYOUT_ASSERT(cond, msg) static_assert(cond, msg)
#else
// C11 spells it _Static_assert, so this header also compiles as C.
#define DREVIN_LAYOUT_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

// Five 32-bit fields with no pointers, so this layout is the same on every target and is checked
// once, outside the target branches.
DREVIN_LAYOUT_ASSERT(sizeof(struct light_state_t) == 20, "light_state_t is five 32-bit words");
DREVIN_LAYOUT_ASSERT(offsetof(struct light_state_t, color) == 0, "light_state_t.color");
DREVIN_LAYOUT_ASSERT(offsetof(struct light_state_t, flashMode) == 4, "light_state_t.flashMode");
DREVIN_LAYOUT_ASSERT(offsetof(struct light_state_t, flashOnMS) == 8, "light_state_t.flashOnMS");
DREVIN_LAYOUT_ASSERT(offsetof(struct light_state_t, flashOffMS) == 12, "light_state_t.flashOffMS");
DREVIN_LAYOUT_ASSERT(offsetof(struct light_state_t, brightnessMode) == 16,
                     "light_state_t.brightnessMode");

#if defined(__LP64__)
// With 8-byte pointers: tag (4) plus the two 16-bit versions (2 + 2) puts id at 8; id, name and
// author take 24 bytes, putting methods at 32 and dso at 40; 248 - 48 leaves 200 bytes, 25
// eight-byte words, of reserved.
DREVIN_LAYOUT_ASSERT(sizeof(struct hw_module_t) == 248, "hw_module_t (LP64)");
DREVIN_LAYOUT_ASSERT(offsetof(struct hw_module_t, id) == 8, "hw_module_t.id (LP64)");
DREVIN_LAYOUT_ASSERT(offsetof(struct hw_module_t, methods) == 32, "hw_module_t.methods (LP64)");
DREVIN_LAYOUT_ASSERT(offsetof(struct hw_module_t, dso) == 40, "hw_module_t.dso (LP64)");
DREVIN_LAYOUT_ASSERT(offsetof(struct hw_module_t, reserved) == 48, "hw_module_t.reserved (LP64)");
// tag and version (4 + 4) put module at 8; module ends at 16 and close at 112, leaving 96 bytes,
// 12 eight-byte words, between them.
DREVIN_LAYOUT_ASSERT(sizeof(struct hw_device_t) == 120, "hw_device_t (LP64)");
DREVIN_LAYOUT_ASSERT(offsetof(struct hw_device_t, module) == 8, "hw_device_t.module (LP64)");
DREVIN_LAYOUT_ASSERT(offsetof(struct hw_device_t, close) == 112, "hw_device_t.close (LP64)");
// set_light sits right after the 120-byte common header, adding one pointer.
DREVIN_LAYOUT_ASSERT(sizeof(struct light_device_t) == 128, "light_device_t (LP64)");
DREVIN_LAYOUT_ASSERT(offsetof(struct light_device_t, set_light) == 120,
                     "light_device_t.set_light (LP64)");
#elif defined(__arm__) || defined(__i386__)
// Guards the 4-byte offsets below against a target that defines these macros with wider pointers.
DREVIN_LAYOUT_ASSERT(sizeof(void*) == 4, "ILP32 target");
// Same order with 4-byte pointers: id at 8, methods at 20, dso at 24, and 128 - 28 leaves 100
// bytes, 25 four-byte words, of reserved.
DREVIN_LAYOUT_ASSERT(sizeof(struct hw_module_t) == 128, "hw_module_t (32-bit)");
DREVIN_LAYOUT_ASSERT(offsetof(struct hw_module_t, version_major) == 4, "hw_module_t.version_major");
DREVIN_LAYOUT_ASSERT(offsetof(struct hw_module_t, version_minor) == 6, "hw_module_t.version_minor");
DREVIN_LAYOUT_ASSERT(offsetof(struct hw_module_t, id) == 8, "hw_module_t.id (32-bit)");
DREVIN_LAYOUT_ASSERT(offsetof(struct hw_module_t, methods) == 20, "hw_module_t.methods (32-bit)");
DREVIN_LAYOUT_ASSERT(offsetof(struct hw_module_t, dso) == 24, "hw_module_t.dso (32-bit)");
DREVIN_LAYOUT_ASSERT(offsetof(struct hw_module_t, reserved) == 28, "hw_module_t.reserved (32-bit)");
// module ends at 12 and close at 60: 12 four-byte words between them.
DREVIN_LAYOUT_ASSERT(sizeof(struct hw_device_t) == 64, "hw_device_t (32-bit)");
DREVIN_LAYOUT_ASSERT(offsetof(struct hw_device_t, module) == 8, "hw_device_t.module (32-bit)");
DREVIN_LAYOUT_ASSERT(offsetof(struct hw_device_t, close) == 60, "hw_device_t.close (32-bit)");
DREVIN_LAYOUT_ASSERT(sizeof(struct light_device_t) == 68, "light_device_t (32-bit)");
DREVIN_LAYOUT_ASSERT(offsetof(struct light_device_t, set_light) == 64,
                     "light_device_t.set_light (32-bit)");
#else
#error "no layout checks for this target"
#endif

#endif
