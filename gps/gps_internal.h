// What the GPS module's files share: the log tag, the log macros and a
// scoped pthread lock.
#pragma once

#include <pthread.h>

#include "common/mutex_lock.h"
#include "host/log.h"

// Every line the GPS module writes carries this tag.
#define GPS_LOG_TAG "libkestrel-gps"

// Failures, at error priority (6).
#define GPS_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, GPS_LOG_TAG, __VA_ARGS__)
// Tracing, at debug priority (3).
#define GPS_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, GPS_LOG_TAG, __VA_ARGS__)

// The scoped pthread lock every deliverable shares.
using kestrel::MutexLock;
