// The platform side of kestrel-hal: loading modules through hw_get_module
// and opening their devices, and what only a development machine adds
// (hal/development.cpp; the board's counterpart, hal/board.cpp, adds
// nothing): the stand-in's property store, module directories and log,
// whose lines let a failure be told in the loader's and the module's own
// words and tell kestrel-hal that the simulated receiver hung up.
#pragma once

#include <stddef.h>

#include "hal/options.h"
#include "hal/text.h"
#include "host/hardware.h"

namespace kestrel_hal {

// The board whose module files are loaded unless --prop ro.hardware=... says
// otherwise.
constexpr char kBoardName[] = "kestrelm";

// --- the part that differs between the two builds ---------------------------

// Which options this build offers (Offer::Board: none of the stand-in's).
extern const Offer kOffer;

// Sets the properties (ro.hardware to the board first, unless given), the
// module directories and the lowest log priority shown, and starts keeping
// the error lines (see errorLinesSince). Returns true, or false after
// complaining when a property cannot be set. On the board: nothing to do.
bool setUpPlatform(const CommonOptions& options);

// The lines of error priority and above that the loader and the modules
// log are kept, whatever --log-level shows, so that a failure can be told
// in their own words. errorLineMark() is a position in them;
// errorLinesSince(mark) the first few logged after it, joined by "; "
// (a line of several lines joined by ": "), or "" when there are none (on
// the board always: the log goes to logcat, out of this process's reach).
size_t errorLineMark();
Text errorLinesSince(size_t mark);

// Where hw_get_module looks for modules, for a message.
Text moduleSearchPath();

// The files hw_get_module tries for module `id`, in its order, joined by
// ", ": the file of each board variant the properties name, then the
// default one, in each module directory.
Text moduleFilesTried(const char* id);

// Where to look when a module's error lines do not say why, for a module
// logging under `tag`: its log, and how to see it here.
Text moduleLogPointer(const char* module, const char* tag);

// While a watch is set, every line the modules log is handed to
// `onLine(context, priority, tag, text)`, on the thread that logs it, one
// line at a time; it must not log. Lines are still shown as --log-level
// says, and error lines still kept. nullptr ends the watch. Returns false
// when this build cannot watch the log (on the board).
typedef void (*LogLineWatch)(void* context, int priority, const char* tag, const char* text);
bool watchLog(LogLineWatch onLine, void* context);

// --- the same in both ----------------------------------------------------------

// `message`, with ": " and errorLinesSince(mark) after it when there are any.
Text withReason(const char* message, size_t mark);
inline Text withReason(const Text& message, size_t mark) { return withReason(message.c_str(), mark); }

// `message` and why, on one line, for a call into module `module` (which
// logs under `tag`) that failed: what the system shows, `facts` (may be
// empty), then the module's error lines logged since `mark`, or, when it
// logged none, where to look (moduleLogPointer).
Text failureLine(const Text& message, const Text& facts, size_t mark, const char* module, const char* tag);

// Loads module `id` through hw_get_module. Returns its record, or nullptr
// after complaining (with the loader's error number and its reason).
const hw_module_t* loadModule(const char* id);

// Opens device `name` of `module` through its open method. Returns 0 and
// stores the device, or the method's negative result after complaining
// (with the module's reason).
int openDevice(const hw_module_t* module, const char* name, hw_device_t** device);

}  // namespace kestrel_hal
