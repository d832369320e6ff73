# The in-tree build, for the Android 4.4 platform source tree: the three
# hardware modules and the two I2C tools. The rest of this tree (the
# simulated board, the tests, kestrel-hal) is for development machines and is
# not built there. Products install the deliverables by naming them:
#   PRODUCT_PACKAGES += gps.kestrelm sensors.kestrelm lights.kestrelm i2c-nvstash tiltwatch
#
# Written for the tree's own compilers (GCC 4.7 and 4.8, clang 3.4): each
# module asks for -std=gnu++11 and uses only the C++ headers the tree
# offers (see README.md, "The in-tree build").
KESTRELM_PATH := $(call my-dir)

include $(KESTRELM_PATH)/common/Android.mk
include $(KESTRELM_PATH)/gps/Android.mk
include $(KESTRELM_PATH)/sensors/Android.mk
include $(KESTRELM_PATH)/lights/Android.mk
include $(KESTRELM_PATH)/tools/nvstash/Android.mk
include $(KESTRELM_PATH)/tools/tiltwatch/Android.mk
