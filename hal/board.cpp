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

namespace {

// The platform's loader takes the first of these properties that is set as
// the board variant, and "default" last, in /vendor/lib/hw then
// /system/lib/hw.
const char* const kVariantKeys[] = {"ro.hardware", "ro.product.board", "ro.board.platform", "ro.arch"};
const char* const kModuleDirs[] = {"/vendor/lib/hw", "/system/lib/hw"};

void addModuleFiles(Text* files, const char* id, const char* variant) {
  for (const char* dir : kModuleDirs) {
    if (!files->empty()) files->append(", ");
    files->appendf("%s/%s.%s.so", dir, id, variant);
  }
}

}  // namespace

Text moduleFilesTried(const char* id) {
  Text files;
  for (const char* key : kVariantKeys) {
    char variant[PROPERTY_VALUE_MAX];
    if (property_get(key, variant, "") > 0) addModuleFiles(&files, id, variant);
  }
  addModuleFiles(&files, id, "default");
  return files;
}

Text moduleLogPointer(const char* module, const char* tag) {
  return format("see the %s module's log (adb logcat -s %s)", module, tag);
}

bool watchLog(LogLineWatch, void*) { return false; }

}  // namespace kestrel_hal
