/*
 * Wraps the two calls that reach a module, loading it and opening its device, and turns their
 * failures into one-line complaints. Each wrapper takes a mark in the kept error lines before its
 * call, so that the reason it adds comes from that call alone.
 */
#include "hal/platform.h"

#include <errno.h>
#include <string.h>

#include "hal/console.h"

namespace kestrel_hal {

Text withReason(const char* message, size_t mark) {
  Text line;
  line.append(message);
  const Text reason = errorLinesSince(mark);
  if (!reason.empty()) line.append(": ").append(reason);
  return line;
}

Text failureLine(const Text& message, const Text& facts, size_t mark, const char* module, const char* tag) {
  Text line;
  line.append(message);
  if (!facts.empty()) line.append(": ").append(facts);
  const Text reason = errorLinesSince(mark);
  // The pointer to the log is only a substitute: it appears when no error line was kept since the
  // mark.
  if (reason.empty()) {
    line.append("; ").append(moduleLogPointer(module, tag));
  } else {
    line.append(": ").append(reason);
  }
  return line;
}

const hw_module_t* loadModule(const char* id) {
  const hw_module_t* module = nullptr;
  const size_t mark = errorLineMark();
  const int rc = hw_get_module(id, &module);
  if (rc == -ENOENT) {
    complain(withReason(format("cannot load the %s module: no module file found (tried %s)", id,
                               moduleFilesTried(id).c_str()),
                        mark));
    return nullptr;
  }
  if (rc != 0 || !module) {
    // A result of 0 with no module also lands here; as there is no error number to negate, EINVAL
    // supplies the wording.
    complain(withReason(format("cannot load the %s module from %s: %s", id, moduleSearchPath().c_str(),
                               strerror(rc < 0 ? -rc : EINVAL)),
                        mark));
    return nullptr;
  }
  return module;
}

int openDevice(const hw_module_t* module, const char* name, hw_device_t** device) {
  if (!module->methods || !module->methods->open) {
    complain(format("the %s module has no open method", module->id));
    return -EINVAL;
  }
  hw_device_t* opened = nullptr;
  const size_t mark = errorLineMark();
  const int rc = module->methods->open(module, name, &opened);
  if (rc != 0 || !opened) {
    complain(withReason(format("cannot open device '%s' of the %s module: result %d", name, module->id, rc),
                        mark));
    // A method that reports 0 but stores no device must not look like success, so -EINVAL replaces
    // the 0. The caller's pointer is left untouched on failure.
    return rc != 0 ? rc : -EINVAL;
  }
  *device = opened;
  return 0;
}

}  // namespace kestrel_hal
