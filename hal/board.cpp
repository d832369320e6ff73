// kestrel-hal on the board: the platform's own libraries (libhardware,
// liblog, libcutils) and nothing besides. Its properties are the system's,
// its modules are in /system/lib/hw, and the modules' log lines go to
// logcat, out of this process's reach.
#include "hal/platform.h"
#include "host/properties.h"

namespace kestrel_hal {

const Offer kOffer = Offer::Board;

bool setUpPlatform(const CommonOptions&) { return true; }

size_t errorLineMark() { return 0; }

Text errorLinesSince(size_t) { return Text(); }

// The loader takes the module file for the board named by ro.hardware.
Text moduleSearchPath() {
  char variant[PROPERTY_VALUE_MAX];
  property_get("ro.hardware", variant, "");
  return format("/system/lib/hw (ro.hardware=%s)", variant);
}

Text moduleLogPointer(const char* module, const char* tag) {
  return format("see the %s module's log (adb logcat -s %s)", module, tag);
}

bool watchLog(LogLineWatch, void*) { return false; }

}  // namespace kestrel_hal
