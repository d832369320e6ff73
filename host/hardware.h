// Module and device records of the hardware-module loader, and the loader call.
//
// These are the platform's binary interface: field order and types must not
// change. Sizes are checked for the 32-bit ARM target at the end of the file.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Marks a name that a module or the stand-in exports to its host.
#define KESTREL_EXPORT __attribute__((visibility("default")))

// "HWMT" and "HWDT", most significant byte first.
#define HARDWARE_MODULE_TAG 0x48574D54u
#define HARDWARE_DEVICE_TAG 0x48574454u

// Name of the module record every module exports.
#define HAL_MODULE_INFO_SYM HMI
#define HAL_MODULE_INFO_SYM_AS_STR "HMI"

struct hw_module_t;
struct hw_device_t;

typedef struct hw_module_methods_t {
  int (*open)(const struct hw_module_t* module, const char* id, struct hw_device_t** device);
} hw_module_methods_t;

typedef struct hw_module_t {
  uint32_t tag;
  uint16_t module_api_version;
  uint16_t hal_api_version;
  const char* id;
  const char* name;
  const char* author;
  hw_module_methods_t* methods;
  void* dso;
  uint32_t reserved[32 - 7];
} hw_module_t;

typedef struct hw_device_t {
  uint32_t tag;
  uint32_t version;
  struct hw_module_t* module;
  uint32_t reserved[12];
  int (*close)(struct hw_device_t* device);
} hw_device_t;

// Finds, loads and checks the module `id` (see host/standin/loader.cpp for the
// search). Returns 0 and stores the module record, or a negative errno and
// stores nothing.
int hw_get_module(const char* id, const struct hw_module_t** module);

#ifdef __cplusplus
}
#endif

#if defined(__arm__) && defined(__cplusplus)
static_assert(sizeof(hw_module_t) == 128, "hw_module_t layout");
static_assert(sizeof(hw_module_methods_t) == 4, "hw_module_methods_t layout");
static_assert(sizeof(hw_device_t) == 64, "hw_device_t layout");
#endif
