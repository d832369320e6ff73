# kestrel-hal: the hardware modules driven as the framework drives them,
# below the framework, for bringing up the board. An engineering tool,
# installed in /system/xbin; a product adds it by naming it:
#   PRODUCT_PACKAGES += kestrel-hal
LOCAL_PATH := $(call my-dir)
include $(CLEAR_VARS)

LOCAL_MODULE := kestrel-hal
LOCAL_MODULE_PATH := $(TARGET_OUT_OPTIONAL_EXECUTABLES)
LOCAL_MODULE_TAGS := optional
LOCAL_SRC_FILES := \
    main.cpp \
    board.cpp \
    text.cpp \
    json_writer.cpp \
    utc_time.cpp \
    output.cpp \
    gpsd_json.cpp \
    options.cpp \
    console.cpp \
    stop_waiter.cpp \
    platform.cpp \
    gps_command.cpp \
    gpsd_output.cpp \
    sensors_command.cpp \
    lights_command.cpp \
    gpsd/utf8.cpp \
    gpsd/json_line.cpp \
    gpsd/handoff.cpp \
    gpsd/requests.cpp \
    gpsd/session.cpp \
    gpsd/service.cpp
LOCAL_C_INCLUDES := $(LOCAL_PATH)/..
LOCAL_CFLAGS := -Wall -Wextra -Werror -fvisibility=hidden
LOCAL_CPPFLAGS := -std=gnu++11 -fno-exceptions -fno-rtti
LOCAL_WHOLE_STATIC_LIBRARIES := libkestrel_cxx_support
LOCAL_SHARED_LIBRARIES := libhardware liblog libcutils libdl

include $(BUILD_EXECUTABLE)
