# i2c-nvstash: stores a file in the board's I2C EEPROM. Installed in /system/bin.
LOCAL_PATH := $(call my-dir)
include $(CLEAR_VARS)

LOCAL_MODULE := i2c-nvstash
LOCAL_MODULE_TAGS := optional
LOCAL_SRC_FILES := \
    main.cpp \
    command_line.cpp \
    eeprom.cpp \
    image.cpp
LOCAL_C_INCLUDES := $(LOCAL_PATH)/../..
LOCAL_CFLAGS := -Wall -Wextra -Werror -fvisibility=hidden
LOCAL_CPPFLAGS := -std=gnu++11 -fno-exceptions -fno-rtti
LOCAL_WHOLE_STATIC_LIBRARIES := libkestrel_cxx_support

include $(BUILD_EXECUTABLE)
