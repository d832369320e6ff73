// An in-process system property store.
//
// A program that cannot set properties itself (the board's kestrel-hal, run
// under qemu by its tests) is given its first contents by the test: a file
// of KEY=VALUE lines named by KESTREL_STANDIN_PROPERTIES, read at the first
// call. The stand-in is development-only; nothing on the board reads it.
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "host/properties.h"
#include "host/standin/standin.h"

namespace {

// Asks init to start a service; init acts on it and does not store it.
constexpr char kCtlStart[] = "ctl.start";

std::mutex g_mutex;
std::map<std::string, std::string> g_properties;
std::vector<std::string> g_ctl_start;

constexpr char kGivenPropertiesVariable[] = "KESTREL_STANDIN_PROPERTIES";
bool g_given_loaded = false;  // guarded by g_mutex

// The test's properties, once. Called with g_mutex held.
void load_given_properties() {
  if (g_given_loaded) return;
  g_given_loaded = true;
  const char* file = getenv(kGivenPropertiesVariable);
  if (!file || !*file) return;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq == 0 || eq == std::string::npos) continue;
    g_properties[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

int copy_out(char* value, const char* from) {
  size_t n = strnlen(from, PROPERTY_VALUE_MAX - 1);
  memcpy(value, from, n);
  value[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace

extern "C" KESTREL_EXPORT int property_get(const char* key, char* value,
                                           const char* default_value) {
  if (!value) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  load_given_properties();
  auto it = key ? g_properties.find(key) : g_properties.end();
  if (it != g_properties.end()) return copy_out(value, it->second.c_str());
  return copy_out(value, default_value ? default_value : "");
}

extern "C" KESTREL_EXPORT int property_set(const char* key, const char* value) {
  if (!key || !value) return -1;
  if (strlen(key) >= PROPERTY_KEY_MAX || strlen(value) >= PROPERTY_VALUE_MAX) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  load_given_properties();
  if (strcmp(key, kCtlStart) == 0)
    g_ctl_start.emplace_back(value);
  else
    g_properties[key] = value;
  return 0;
}

namespace standin {

void clear_properties() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_given_loaded = true;
  g_properties.clear();
}

std::vector<std::string> ctl_start_requests() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_ctl_start;
}

void clear_ctl_start_requests() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_ctl_start.clear();
}

}  // namespace standin
