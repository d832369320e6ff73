// kestrel-hal on a development machine: the platform stand-in
// (host/standin/standin.h) adds what the board's libraries do not offer a
// program: a property store it may set (--prop), the directories modules are
// loaded from (--module-dir), and the modules' log lines in this process,
// shown from --log-level up and kept, so that a failure is told in the
// loader's and the module's own words and the GPS run learns that the
// simulated receiver hung up. The board binary does not contain this file.
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "hal/console.h"
#include "hal/platform.h"
#include "host/log.h"
#include "host/properties.h"
#include "host/standin/standin.h"

namespace kestrel_hal {
namespace {

constexpr char kVariantProperty[] = "ro.hardware";
// Error lines kept, and the most told as one reason.
constexpr size_t kKeptErrorLines = 32;
constexpr size_t kLinesPerReason = 3;

// The log's one sink: keeps the error lines and hands every line to the
// watch there is. Static storage: a module thread that outlives the run may
// still log. Written on the logging threads, read on the main thread.
struct LogRecord {
  std::mutex mutex;  // guards the members below
  std::vector<std::string> errors;  // the last kKeptErrorLines, oldest first
  size_t errorCount = 0;            // error lines ever logged
  LogLineWatch watch = nullptr;
  void* watchContext = nullptr;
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
  if (g_log.watch) g_log.watch(g_log.watchContext, line.priority, line.tag.c_str(), line.text.c_str());
}

}  // namespace

const Offer kOffer = Offer::Development;

size_t errorLineMark() {
  std::lock_guard<std::mutex> lock(g_log.mutex);
  return g_log.errorCount;
}

Text errorLinesSince(size_t mark) {
  std::lock_guard<std::mutex> lock(g_log.mutex);
  const size_t firstKept = g_log.errorCount - g_log.errors.size();
  Text out;
  size_t told = 0;
  for (size_t i = mark > firstKept ? mark - firstKept : 0;
       i < g_log.errors.size() && told < kLinesPerReason; ++i, ++told) {
    if (!out.empty()) out.append("; ");
    out.append(g_log.errors[i].data(), g_log.errors[i].size());
  }
  return out;
}

bool setUpPlatform(const CommonOptions& options) {
  standin::set_log_min_priority(options.logPriority);
  standin::set_log_sink(onLogLine);
  bool variantGiven = false;
  for (const Property& property : options.properties) {
    if (property.keyLength == strlen(kVariantProperty) &&
        strncmp(property.text, kVariantProperty, property.keyLength) == 0) {
      variantGiven = true;
    }
  }
  if (!variantGiven && property_set(kVariantProperty, kBoardName) != 0) {
    complain(std::string("cannot set property ").append(kVariantProperty).c_str());
    return false;
  }
  for (const Property& property : options.properties) {
    const std::string key(property.text, property.keyLength);
    const char* value = property.text + property.keyLength + 1;
    if (property_set(key.c_str(), value) != 0) {
      complain(("cannot set property " + key + "=" + value).c_str());
      return false;
    }
  }
  if (!options.moduleDirs.empty()) {
    standin::set_module_dirs(std::vector<std::string>(options.moduleDirs.begin(), options.moduleDirs.end()));
  }
  return true;
}

Text moduleSearchPath() {
  Text dirs;
  for (const std::string& dir : standin::module_dirs()) {
    if (!dirs.empty()) dirs.append(':');
    dirs.append(dir.data(), dir.size());
  }
  return dirs;
}

Text moduleFilesTried(const char* id) {
  Text files;
  for (const std::string& path : standin::module_candidates(id)) {
    if (!files.empty()) files.append(", ");
    files.append(path.data(), path.size());
  }
  return files;
}

Text moduleLogPointer(const char* module, const char* tag) {
  return format("see the %s module's log, tag %s (--log-level debug)", module, tag);
}

bool watchLog(LogLineWatch onLine, void* context) {
  std::lock_guard<std::mutex> lock(g_log.mutex);
  g_log.watch = onLine;
  g_log.watchContext = context;
  return true;
}

}  // namespace kestrel_hal
