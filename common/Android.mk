# The language support calls every deliverable carries (cxx_support.cpp),
# linked whole into each of them.
LOCAL_PATH := $(call my-dir)
include $(CLEAR_VARS)

LOCAL_MODULE := libkestrel_cxx_support
LOCAL_MODULE_TAGS := optional
LOCAL_SRC_FILES := cxx_support.cpp
LOCAL_CFLAGS := -Wall -Wextra -Werror -fvisibility=hidden
LOCAL_CPPFLAGS := -std=gnu++11 -fno-exceptions -fno-rtti

include $(BUILD_STATIC_LIBRARY)
