#include "lights/backlight.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "host/properties.h"
#include "lights/cmdline.h"
#include "lights/kernel_module.h"
#include "lights/lights_log.h"
#include "common/unique_fd.h"

// Module-wide state. `env_backlight` and the storage it points into are
// written by the opening thread in read_backlight_config, under the file's
// config_mutex. `enable` and `invert` are written there too and read by the
// initialiser and by the brightness operation (under lights_mutex); they are
// accessed as relaxed atomics, since an open of "backlight" may run while
// another thread sets the brightness.
extern "C" {
KESTREL_EXPORT char* env_backlight = nullptr;
KESTREL_EXPORT uint8_t enable = 0;
KESTREL_EXPORT uint8_t invert = 0;
}

namespace kestrel_lights {

pthread_mutex_t lights_mutex;
pthread_once_t lights_once = PTHREAD_ONCE_INIT;

namespace {

constexpr char kCmdlinePath[] = "/proc/cmdline";

// The two PWM kernel modules, in load order (which is also the unload
// order). The kernel knows a module by the name its build gives it: the
// file's name with every '-' turned into '_'; delete_module compares names
// exactly. `foundLoaded` is set by init_globals (under lights_once) when
// init_module answered EEXIST: the module was loaded before this process
// brought the controller up, belongs to whoever loaded it and is never
// unloaded here. Read by close_lights, after lights_once.
struct PwmModule {
  const char* file;
  const char* kernelName;
  const char* loadError;
  const char* unloadError;
  bool foundLoaded;
};
PwmModule pwm_modules[] = {
    {"/system/lib/modules/pwm-tessel.ko", "pwm_tessel", "error loading pwm-tessel.ko",
     "delete_module pwm-tessel", false},
    {"/system/lib/modules/pwm-ctrl.ko", "pwm_ctrl", "error loading pwm-ctrl.ko",
     "delete_module pwm-ctrl", false},
};

constexpr char kFrequencyAttribute[] = "/sys/devices/platform/pwm-ctrl/freq0";
constexpr char kEnableAttribute[] = "/sys/devices/platform/pwm-ctrl/enable0";
constexpr int32_t kPwmFrequencyHz = 1000;
constexpr int32_t kPwmOutputOn = 1;

// Asks the platform's init to start its service "backlight", which the
// inverted (KESTREL-HV9) panel needs.
constexpr char kCtlStartKey[] = "ctl.start";
constexpr char kBacklightService[] = "backlight";

// "%d\n" of any 32-bit value fits with room to spare.
constexpr size_t kAttributeTextBytes = 20;

// Serialises readings of the command line, so that the line env_backlight
// points into is never freed under another reader.
pthread_mutex_t config_mutex = PTHREAD_MUTEX_INITIALIZER;
// The command line env_backlight points into, or null when it points nowhere.
// Freed only when env_backlight moves off it.
char* config_line = nullptr;

// Light devices handed out and not yet closed, under lights_mutex. The last
// close unloads the PWM modules: an earlier one would pull the controller
// from under a backlight device still in use.
unsigned open_devices = 0;

// The file's name without its directory, as the log lines name modules.
const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Unloads the PWM modules this process did not find loaded, in load order,
// stopping at the first that fails. Returns that module, or nullptr when
// every unload succeeded. Called under lights_mutex.
const PwmModule* unload_pwm_modules() {
  for (const PwmModule& module : pwm_modules) {
    if (module.foundLoaded) continue;
    if (unload_kernel_module(module.kernelName) != 0) return &module;
  }
  return nullptr;
}

// Returns the first line of the file at `path`, newline included, in storage
// from malloc that the caller frees; nullptr when the file cannot be opened
// or has nothing to read. Any length is read, with or without a final newline.
char* read_first_line(const char* path) {
  FILE* stream = fopen(path, "r");
  if (!stream) return nullptr;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t n = getline(&line, &capacity, stream);
  fclose(stream);
  if (n <= 0) {
    free(line);
    return nullptr;
  }
  return line;
}

void store_flag(uint8_t* flag, uint8_t value) { __atomic_store_n(flag, value, __ATOMIC_RELAXED); }

}  // namespace

uint8_t backlight_enabled() { return __atomic_load_n(&enable, __ATOMIC_RELAXED); }
uint8_t backlight_inverted() { return __atomic_load_n(&invert, __ATOMIC_RELAXED); }

void read_backlight_config() {
  // The line just read is this thread's own until it is installed below, so
  // it is scanned (and its tokens logged) without the lock.
  char* line = read_first_line(kCmdlinePath);
  bool found = false;
  char* value = nullptr;
  if (line) {
    char* cursor = line;
    while (char* token = next_cmdline_token(&cursor)) {
      LIGHTS_LOGD("%s\n", token);
      if (is_backlight_token(token)) {
        found = true;
        value = parameter_value(token);
        break;
      }
    }
  }
  if (!found || !value) {
    free(line);
    line = nullptr;
  }

  pthread_mutex_lock(&config_mutex);
  if (found) {
    // env_backlight leaves the old line for the new one, or for nothing.
    env_backlight = value;
    free(config_line);
    config_line = line;
  }
  BacklightMode mode{0, 0};
  if (env_backlight) {
    LIGHTS_LOGD("backlight_pwm : %s", env_backlight);
    mode = backlight_mode(env_backlight);
  }
  store_flag(&enable, mode.enable);
  store_flag(&invert, mode.invert);
  pthread_mutex_unlock(&config_mutex);
}

int write_attribute(const char* path, int32_t value) {
  kestrel::UniqueFd fd(open(path, O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return -1;
  char text[kAttributeTextBytes];
  int len = snprintf(text, sizeof text, "%d\n", value);
  ssize_t n;
  do {
    n = write(fd.get(), text, static_cast<size_t>(len));
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

void count_open_device() {
  pthread_mutex_lock(&lights_mutex);
  ++open_devices;
  pthread_mutex_unlock(&lights_mutex);
}

int close_lights(hw_device_t* device) {
  free(device);
  // The count and the unload go together under the lock, so that an open
  // meanwhile either keeps the modules or comes after they are gone.
  pthread_mutex_lock(&lights_mutex);
  if (open_devices > 0) --open_devices;
  const PwmModule* failed = open_devices == 0 ? unload_pwm_modules() : nullptr;
  pthread_mutex_unlock(&lights_mutex);
  if (failed) {
    LIGHTS_LOGE("%s", failed->unloadError);
    return 1;
  }
  return 0;
}

}  // namespace kestrel_lights

using namespace kestrel_lights;

extern "C" KESTREL_EXPORT void init_globals(void) {
  LIGHTS_LOGD("in: %s", "init_globals");
  pthread_mutex_init(&lights_mutex, nullptr);

  if (backlight_inverted()) {
    property_set(kCtlStartKey, kBacklightService);
    LIGHTS_LOGD("enable backlight for KESTREL-HV9");
  }

  if (backlight_enabled()) {
    for (PwmModule& module : pwm_modules) {
      const int rc = load_kernel_module(module.file);
      if (rc == -EEXIST) {
        // Loaded already (by the board's init scripts, say): what the
        // bring-up wanted. It stays loaded when this process lets go.
        module.foundLoaded = true;
        LIGHTS_LOGD("%s already loaded", base_name(module.file));
      } else if (rc != 0) {
        LIGHTS_LOGE("%s", module.loadError);
        return;
      }
    }
    // The frequency first: the output must not run at a stale one.
    write_attribute(kFrequencyAttribute, kPwmFrequencyHz);
    write_attribute(kEnableAttribute, kPwmOutputOn);
  }

  LIGHTS_LOGD("leaving  %s", "init_globals");
}
