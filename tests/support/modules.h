// Loading the modules the way the platform does, for tests.
#pragma once

#include "host/hardware.h"

namespace kestrel_test {

// The board's name, the variant every module file carries.
constexpr char kBoard[] = "kestrelm";

// Loads module `id` through hw_get_module from the build tree's system/lib/hw
// with ro.hardware set to the board. Returns the module record, or nullptr
// after adding a test failure.
const hw_module_t* loadModule(const char* id);

// Opens device `name` of `module` through its open method; nullptr (with a
// test failure) when open fails.
hw_device_t* openDevice(const hw_module_t* module, const char* name);

}  // namespace kestrel_test
