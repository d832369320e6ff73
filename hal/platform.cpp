#include "hal/platform.h"

#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "hal/console.h"
#include "host/log.h"
#include "host/properties.h"

namespace kestrel_hal {
namespace {

constexpr char kVariantProperty[] = "ro.hardware";
// Error lines kept, and the most told as one reason.
constexpr size_t kKeptErrorLines = 32;
constexpr size_t kLinesPerReason = 3;

// The log's one sink: keeps the error lines and hands every line to the
// LogWatch there is. Static storage: a module thread that outlives the run
// may still log. Written on the logging threads, read on the main thread.
struct LogRecord {
  std::mutex mutex;  // guards the members below
  std::vector<std::string> errors;  // the last kKeptErrorLines, oldest first
  size_t errorCount = 0;            // error lines ever logged
  std::function<void(const standin::LogLine&)> watch;
};
LogRecord g_log;

std::string oneLine(std::string text) {
  for (size_t pos; (pos = text.find('\n')) != std::string::npos;) text.replace(pos, 1, ": ");
  return text;
}

void onLogLine(const standin::LogLine& line) {
  std::lock_guard<std::mutex> lock(g_log.mutex);
  if (line.priority >= ANDROID_LOG_ERROR && line.priority < ANDROID_LOG_SILENT) {
    if (g_log.errors.size() == kKeptErrorLines) g_log.errors.erase(g_log.errors.begin());
    g_log.errors.push_back(oneLine(line.text));
    ++g_log.errorCount;
  }
  if (g_log.watch) g_log.watch(line);
}

}  // namespace

size_t errorLineMark() {
  std::lock_guard<std::mutex> lock(g_log.mutex);
  return g_log.errorCount;
}

std::string errorLinesSince(size_t mark) {
  std::lock_guard<std::mutex> lock(g_log.mutex);
  const size_t firstKept = g_log.errorCount - g_log.errors.size();
  std::string out;
  size_t told = 0;
  for (size_t i = mark > firstKept ? mark - firstKept : 0;
       i < g_log.errors.size() && told < kLinesPerReason; ++i, ++told) {
    out += (out.empty() ? "" : "; ") + g_log.errors[i];
  }
  return out;
}

std::string withReason(const std::string& message, size_t mark) {
  const std::string reason = errorLinesSince(mark);
  return reason.empty() ? message : message + ": " + reason;
}

bool setUpPlatform(const CommonOptions& options) {
  standin::set_log_min_priority(options.logPriority);
  standin::set_log_sink(onLogLine);
  bool variantGiven = false;
  for (const auto& property : options.properties) {
    if (property.first == kVariantProperty) variantGiven = true;
  }
  if (!variantGiven && property_set(kVariantProperty, kBoardName) != 0) {
    complain(std::string("cannot set property ") + kVariantProperty);
    return false;
  }
  for (const auto& property : options.properties) {
    if (property_set(property.first.c_str(), property.second.c_str()) != 0) {
      complain("cannot set property " + property.first + "=" + property.second);
      return false;
    }
  }
  if (!options.moduleDirs.empty()) standin::set_module_dirs(options.moduleDirs);
  return true;
}

const hw_module_t* loadModule(const char* id) {
  const hw_module_t* module = nullptr;
  const size_t mark = errorLineMark();
  int rc = hw_get_module(id, &module);
  if (rc != 0 || !module) {
    std::string dirs;
    for (const std::string& dir : standin::module_dirs()) dirs += (dirs.empty() ? "" : ":") + dir;
    complain(withReason(std::string("cannot load the ") + id + " module from " + dirs + ": " +
                            strerror(rc < 0 ? -rc : EINVAL),
                        mark));
    return nullptr;
  }
  return module;
}

int openDevice(const hw_module_t* module, const char* name, hw_device_t** device) {
  if (!module->methods || !module->methods->open) {
    complain(std::string("the ") + module->id + " module has no open method");
    return -EINVAL;
  }
  hw_device_t* opened = nullptr;
  const size_t mark = errorLineMark();
  int rc = module->methods->open(module, name, &opened);
  if (rc != 0 || !opened) {
    complain(withReason(std::string("cannot open device '") + name + "' of the " + module->id +
                            " module: result " + std::to_string(rc),
                        mark));
    return rc != 0 ? rc : -EINVAL;
  }
  *device = opened;
  return 0;
}

LogWatch::LogWatch(std::function<void(const standin::LogLine&)> onLine) {
  std::lock_guard<std::mutex> lock(g_log.mutex);
  g_log.watch = std::move(onLine);
}

LogWatch::~LogWatch() {
  std::lock_guard<std::mutex> lock(g_log.mutex);
  g_log.watch = nullptr;
}

}  // namespace kestrel_hal
