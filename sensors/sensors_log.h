// Logging of the sensors module: one tag for every line, two priorities.
#pragma once

#include "host/log.h"

// Every line of this module carries this tag.
#define SENSORS_LOG_TAG "Sensors"

// Failures (priority 6) and tracing (priority 3).
#define SENSORS_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, SENSORS_LOG_TAG, __VA_ARGS__)
#define SENSORS_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, SENSORS_LOG_TAG, __VA_ARGS__)
