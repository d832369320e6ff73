/*
 * Selects the board's variant, looks up a module and opens its devices, turning an error code into
 * a gtest failure and a null result.
 */
#include "tests/support/modules.h"

#include <gtest/gtest.h>

#include "host/properties.h"

namespace kestrel_test {

const hw_module_t* loadModule(const char* id) {
  property_set("ro.hardware", kBoard);
  const hw_module_t* module = nullptr;
  int rc = hw_get_module(id, &module);
  EXPECT_EQ(rc, 0) << "hw_get_module(" << id << ")";
  return rc == 0 ? module : nullptr;
}

hw_device_t* openDevice(const hw_module_t* module, const char* name) {
  // A failed loadModule has already been reported, so its null adds no second failure.
  if (!module) return nullptr;
  hw_device_t* device = nullptr;
  int rc = module->methods->open(module, name, &device);
  EXPECT_EQ(rc, 0) << "open(" << name << ")";
  return rc == 0 ? device : nullptr;
}

}  // namespace kestrel_test
