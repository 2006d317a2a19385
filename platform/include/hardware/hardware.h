// Host stand-in for the platform's hardware module records.
//
// The records follow the platform's published layouts and field names, for
// 32-bit ARM (ILP32) and for 64-bit hosts (LP64); the module's
// record_layout_checks.h pins the sizes and offsets of the layout being
// built. A platform build uses the platform's own header instead of this one.
#ifndef DREVIN_PLATFORM_HARDWARE_HARDWARE_H
#define DREVIN_PLATFORM_HARDWARE_HARDWARE_H

#include <stdint.h>
// The platform's header includes these three as well, so a module that
// compiles against this one compiles beside them: the C library's
// <sys/cdefs.h> (__BEGIN_DECLS), and the handle and pixel-format headers,
// which Debian packages from the platform's own sources.
#include <sys/cdefs.h>

#include <cutils/native_handle.h>
#include <system/graphics.h>

__BEGIN_DECLS

#define MAKE_TAG_CONSTANT(A, B, C, D) \
  (((uint32_t)(A) << 24) | ((uint32_t)(B) << 16) | ((uint32_t)(C) << 8) | (uint32_t)(D))

#define HARDWARE_MODULE_TAG MAKE_TAG_CONSTANT('H', 'W', 'M', 'T')
#define HARDWARE_DEVICE_TAG MAKE_TAG_CONSTANT('H', 'W', 'D', 'T')

// The symbol under which every hardware module exports its descriptor.
#define HAL_MODULE_INFO_SYM HMI
#define HAL_MODULE_INFO_SYM_AS_STR "HMI"

struct hw_module_t;
struct hw_module_methods_t;
struct hw_device_t;

// Module descriptor: 32 machine words in all.
struct hw_module_t {
  uint32_t tag;  // HARDWARE_MODULE_TAG
  uint16_t module_api_version;
#define version_major module_api_version
  uint16_t hal_api_version;
#define version_minor hal_api_version
  const char* id;
  const char* name;
  const char* author;
  struct hw_module_methods_t* methods;
  void* dso;  // filled by the loader on the platform; null in the module
#ifdef __LP64__
  uint64_t reserved[32 - 7];
#else
  uint32_t reserved[32 - 7];
#endif
};

struct hw_module_methods_t {
  int (*open)(const struct hw_module_t* module, const char* id, struct hw_device_t** device);
};

// Common header of every device record.
struct hw_device_t {
  uint32_t tag;  // HARDWARE_DEVICE_TAG
  uint32_t version;
  struct hw_module_t* module;
#ifdef __LP64__
  uint64_t reserved[12];
#else
  uint32_t reserved[12];
#endif
  int (*close)(struct hw_device_t* device);
};

__END_DECLS

#endif
