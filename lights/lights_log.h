// Log lines of the lights module: one tag, two priorities.
#pragma once

#include "host/log.h"

namespace kestrel_lights {

// Every line of this module carries this tag.
constexpr char kLogTag[] = "lights.kestrel";

}  // namespace kestrel_lights

// Failures, at error priority (6).
#define LIGHTS_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, ::kestrel_lights::kLogTag, __VA_ARGS__)
// Tracing, at debug priority (3).
#define LIGHTS_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, ::kestrel_lights::kLogTag, __VA_ARGS__)
