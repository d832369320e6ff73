// The platform side of kestrel-hal: properties, log and module loading,
// through the platform stand-in.
#pragma once

#include <functional>

#include "hal/options.h"
#include "host/hardware.h"
#include "host/standin/standin.h"

namespace kestrel_hal {

// The board whose module files are loaded unless --prop ro.hardware=... says
// otherwise.
constexpr char kBoardName[] = "kestrelm";

// Sets the properties (ro.hardware to the board first, unless given), the
// module directories and the lowest log priority shown, and starts keeping
// the error lines (see errorLinesSince). Returns true, or false after
// complaining when a property cannot be set.
bool setUpPlatform(const CommonOptions& options);

// The lines of error priority and above that the loader and the modules
// log are kept, whatever --log-level shows, so that a failure can be told
// in their own words. errorLineMark() is a position in them;
// errorLinesSince(mark) the first few logged after it, joined by "; "
// (a line of several lines joined by ": "), or "" when there are none.
size_t errorLineMark();
std::string errorLinesSince(size_t mark);
// `message`, with ": " and errorLinesSince(mark) after it when there are any.
std::string withReason(const std::string& message, size_t mark);

// Loads module `id` through hw_get_module. Returns its record, or nullptr
// after complaining (with the loader's error number and its reason).
const hw_module_t* loadModule(const char* id);

// Opens device `name` of `module` through its open method. Returns 0 and
// stores the device, or the method's negative result after complaining
// (with the module's reason).
int openDevice(const hw_module_t* module, const char* name, hw_device_t** device);

// While alive, hands every line the modules log to `onLine`, on the thread
// that logs it, one line at a time; `onLine` must not log. Lines are still
// shown as --log-level says, and error lines still kept.
class LogWatch {
 public:
  explicit LogWatch(std::function<void(const standin::LogLine&)> onLine);
  ~LogWatch();
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;
};

}  // namespace kestrel_hal
