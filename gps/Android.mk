# gps.kestrelm: the GPS hardware module.
LOCAL_PATH := $(call my-dir)
include $(CLEAR_VARS)

LOCAL_MODULE := gps.kestrelm
LOCAL_MODULE_PATH := $(TARGET_OUT_SHARED_LIBRARIES)/hw
LOCAL_MODULE_TAGS := optional
LOCAL_SRC_FILES := \
    nmea_tokenizer.cpp \
    nmea_reader.cpp \
    nmea_decoder.cpp \
    field_strtod.cpp \
    delivery_ring.cpp \
    gps_engine.cpp \
    line_speed.cpp \
    gps_port.cpp \
    gps_module.cpp
LOCAL_C_INCLUDES := $(LOCAL_PATH)/..
LOCAL_CFLAGS := -Wall -Wextra -Werror -fvisibility=hidden
LOCAL_CPPFLAGS := -std=gnu++11 -fno-exceptions -fno-rtti
LOCAL_WHOLE_STATIC_LIBRARIES := libkestrel_cxx_support
LOCAL_LDFLAGS := -Wl,--version-script,$(LOCAL_PATH)/exports.map
LOCAL_SHARED_LIBRARIES := liblog libcutils

include $(BUILD_SHARED_LIBRARY)
