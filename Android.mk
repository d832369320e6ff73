# The in-tree build, for the Android 4.4 platform source tree: the three
# hardware modules and the two I2C tools. The rest of this tree (the
# simulated board, the tests, kestrel-hal) is for development machines and is
# not built there. Products install the deliverables by naming them:
#   PRODUCT_PACKAGES += gps.kestrelm sensors.kestrelm lights.kestrelm i2c-nvstash tiltwatch
#
# The code is C++17: the platform's own 4.4 compilers (GCC 4.7/4.8) do not
# accept it, and the tree must be given a newer one (see README.md).
KESTRELM_PATH := $(call my-dir)

include $(KESTRELM_PATH)/common/Android.mk
include $(KESTRELM_PATH)/gps/Android.mk
include $(KESTRELM_PATH)/sensors/Android.mk
include $(KESTRELM_PATH)/lights/Android.mk
include $(KESTRELM_PATH)/tools/nvstash/Android.mk
include $(KESTRELM_PATH)/tools/tiltwatch/Android.mk
