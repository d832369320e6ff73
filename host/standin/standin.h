// Controls of the platform stand-in, for the program that hosts the modules.
//
// The stand-in library supplies, on a development machine, the platform calls
// the modules import: the log (host/log.h), properties (host/properties.h), the
// module loader (host/hardware.h) and timegm64 (host/time64.h). Modules never
// link these controls; only host programs and tests do.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/hardware.h"

namespace standin {

struct LogLine {
  int priority;
  std::string tag;
  std::string text;
};

// Lines below `priority` are not printed on standard error (default: all).
KESTREL_EXPORT void set_log_min_priority(int priority);

// Called for every logged line, printed or not, on the logging thread, one
// call at a time. An empty function removes the sink.
using LogSink = std::function<void(const LogLine&)>;
KESTREL_EXPORT void set_log_sink(LogSink sink);

// Property store: property_get/property_set are the way in; these reset it
// and read back the "ctl.start" requests, which init would act on and which
// are not stored as properties.
KESTREL_EXPORT void clear_properties();
KESTREL_EXPORT std::vector<std::string> ctl_start_requests();
KESTREL_EXPORT void clear_ctl_start_requests();

// Directories hw_get_module searches, in order. By default the single
// directory "hw" beside the stand-in library itself, which is system/lib/hw
// in the install tree and in the build tree. An empty list restores that.
KESTREL_EXPORT void set_module_dirs(std::vector<std::string> dirs);
KESTREL_EXPORT std::vector<std::string> module_dirs();
// The files hw_get_module(id) tries, in its order: "<dir>/<id>.<variant>.so"
// for each variant property that is set (ro.hardware, ro.product.board,
// ro.board.platform, ro.arch), then for "default", in each directory.
KESTREL_EXPORT std::vector<std::string> module_candidates(const char* id);

}  // namespace standin
