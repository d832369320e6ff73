// One brightness change through the lights module, as the framework makes
// it: the backlight's set_light (open, write and close of the PWM duty
// attribute under the module's mutex), beside a stubbed light's set_light
// (one debug line) for scale. On the simulated board every attribute write
// is also recorded by the board, so the figures are an upper bound of the
// module's own cost.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include "host/hardware.h"
#include "host/lights.h"
#include "host/log.h"
#include "host/properties.h"
#include "host/standin/standin.h"
#include "testbed/testbed.h"

namespace {

light_device_t* g_backlight = nullptr;
light_device_t* g_keyboard = nullptr;

void BM_SetLightBacklight(benchmark::State& state) {
  light_state_t light{};
  light.color = 0xff808080;
  for (auto _ : state) {
    light.color ^= 1;  // a new brightness each call
    int rc = g_backlight->set_light(g_backlight, &light);
    if (rc < 2) {
      state.SkipWithError("duty write failed");
      break;
    }
  }
}
BENCHMARK(BM_SetLightBacklight);

void BM_SetLightKeyboard(benchmark::State& state) {
  light_state_t light{};
  for (auto _ : state) benchmark::DoNotOptimize(g_keyboard->set_light(g_keyboard, &light));
}
BENCHMARK(BM_SetLightKeyboard);

light_device_t* openLight(const hw_module_t* module, const char* name) {
  hw_device_t* device = nullptr;
  if (module->methods->open(module, name, &device) != 0) return nullptr;
  return reinterpret_cast<light_device_t*>(device);
}

}  // namespace

int main(int argc, char** argv) {
  testbed::Board board;
  board.cmdline("console=ttyS0 backlight_pwm=yes").kernelModuleFiles();
  // Lines are still formatted and handed to the log, not printed.
  standin::set_log_min_priority(ANDROID_LOG_SILENT);
  property_set("ro.hardware", "kestrelm");

  const hw_module_t* module = nullptr;
  if (hw_get_module(LIGHTS_HARDWARE_MODULE_ID, &module) != 0) {
    fprintf(stderr, "cannot load the lights module\n");
    return 1;
  }
  g_backlight = openLight(module, LIGHT_ID_BACKLIGHT);
  g_keyboard = openLight(module, LIGHT_ID_KEYBOARD);
  if (!g_backlight || !g_keyboard) {
    fprintf(stderr, "cannot open the lights\n");
    return 1;
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  g_keyboard->common.close(&g_keyboard->common);
  board.moduleLoaded("pwm_tessel").moduleLoaded("pwm_ctrl");
  g_backlight->common.close(&g_backlight->common);
  return 0;
}
