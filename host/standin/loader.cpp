// hw_get_module: finds a module file by id and board variant, loads it and
// checks its module record, as the device's loader does.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "host/hardware.h"
#include "host/log.h"
#include "host/properties.h"
#include "host/standin/standin.h"

namespace {

constexpr char kTag[] = "HAL";

// Properties naming the board variant, most specific first; "default" last.
constexpr const char* kVariantKeys[] = {"ro.hardware", "ro.product.board", "ro.board.platform",
                                        "ro.arch"};
constexpr char kDefaultVariant[] = "default";

// Guards g_dirs_set and g_dirs, which change together.
std::mutex g_mutex;
bool g_dirs_set = false;
std::vector<std::string> g_dirs;

// "hw" beside this library: system/lib/hw next to system/lib/<stand-in>.
std::string default_module_dir() {
  Dl_info info{};
  // The address of this function lies inside the library that contains it, so dladdr reports that
  // library's own path.
  if (!dladdr(reinterpret_cast<void*>(&default_module_dir), &info) || !info.dli_fname) return "hw";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "hw";
  // Without the "bin/.." of the run path it was found through.
  char real[PATH_MAX];
  const std::string dir = path.substr(0, slash);
  // When the path cannot be resolved, the directory is used as dladdr gave it.
  return (realpath(dir.c_str(), real) != nullptr ? std::string(real) : dir) + "/hw";
}

int load(const char* id, const std::string& path, const hw_module_t** module) {
  // RTLD_NOW binds every symbol here, so a module with an unresolved import fails to load instead
  // of failing at a later call.
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (!handle) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "load: module=%s\n%s", path.c_str(), dlerror());
    return -EINVAL;
  }
  // The symbol is the record itself, not a pointer to it, so its address is used directly.
  auto* hmi = static_cast<hw_module_t*>(dlsym(handle, HAL_MODULE_INFO_SYM_AS_STR));
  if (!hmi) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "load: couldn't find symbol %s in %s",
                        HAL_MODULE_INFO_SYM_AS_STR, path.c_str());
    dlclose(handle);
    return -EINVAL;
  }
  // The record's own id must match the requested one, whatever the file is called. The message is
  // logged before dlclose because hmi->id lies in the module's memory, which may be unmapped by
  // it.
  if (!hmi->id || strcmp(id, hmi->id) != 0) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "load: id=%s != hmi->id=%s", id,
                        hmi->id ? hmi->id : "(null)");
    dlclose(handle);
    return -EINVAL;
  }
  // Written into the module's own record, which must therefore be writable. The handle stays open,
  // since the caller's record lives in the loaded file.
  hmi->dso = handle;
  *module = hmi;
  __android_log_print(ANDROID_LOG_VERBOSE, kTag, "loaded HAL id=%s path=%s hmi=%p handle=%p", id,
                      path.c_str(), static_cast<void*>(hmi), handle);
  return 0;
}

}  // namespace

extern "C" KESTREL_EXPORT int hw_get_module(const char* id, const hw_module_t** module) {
  if (!id || !module) return -EINVAL;
  for (const std::string& path : standin::module_candidates(id)) {
    // The first readable candidate decides the result: if it fails to load, its -EINVAL is
    // returned and later candidates are not tried.
    if (access(path.c_str(), R_OK) == 0) return load(id, path, module);
  }
  std::string searched;
  for (const std::string& dir : standin::module_dirs()) {
    searched += (searched.empty() ? "" : ":") + dir;
  }
  __android_log_print(ANDROID_LOG_ERROR, kTag, "load: no module for id=%s in %s", id,
                      searched.c_str());
  return -ENOENT;
}

namespace standin {

void set_module_dirs(std::vector<std::string> dirs) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_dirs = std::move(dirs);
  g_dirs_set = !g_dirs.empty();
}

std::vector<std::string> module_dirs() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Both returns give the caller its own list, so it can be walked without the lock.
  if (!g_dirs_set) return {default_module_dir()};
  return g_dirs;
}

std::vector<std::string> module_candidates(const char* id) {
  std::vector<std::string> variants;
  for (const char* key : kVariantKeys) {
    char variant[PROPERTY_VALUE_MAX];
    // A null default makes an unset property yield length 0, so unset and empty properties are
    // both skipped.
    if (property_get(key, variant, nullptr) > 0) variants.push_back(variant);
  }
  variants.push_back(kDefaultVariant);
  std::vector<std::string> paths;
  const std::vector<std::string> dirs = module_dirs();
  // Variants are the outer loop, so a specific variant in a later directory beats "default" in an
  // earlier one. With variant "x" and directories /a and /b, id "lights" gives /a/lights.x.so,
  // /b/lights.x.so, /a/lights.default.so, /b/lights.default.so.
  for (const std::string& variant : variants) {
    for (const std::string& dir : dirs) paths.push_back(dir + "/" + id + "." + variant + ".so");
  }
  return paths;
}

}  // namespace standin
