# The in-tree build, for the Android 4.4 platform source tree: the three
# hardware modules, the two I2C tools and kestrel-hal, the engineering tool
# that drives the modules below the framework (the board's build of it,
# installed in /system/xbin). The rest of this tree (the simulated board, the
# platform stand-in, the tests, kestrel-hal's development part) is for
# development machines and is not built there. Products install the
# deliverables by naming them:
#   PRODUCT_PACKAGES += gps.kestrelm sensors.kestrelm lights.kestrelm i2c-nvstash tiltwatch
# and, for bringing up a board, kestrel-hal:
#   PRODUCT_PACKAGES += kestrel-hal
# The board's own init and ueventd files (board/) give the framework's
# system user what the modules open, load the PWM controller at boot, name
# the GPS receiver's UART and declare the service "backlight"; the product
# copies them into the image's root, where init and ueventd find them by
# the board's name (ro.hardware, from androidboot.hardware=kestrelm):
#   PRODUCT_COPY_FILES += \
#       <this directory>/board/init.kestrelm.rc:root/init.kestrelm.rc \
#       <this directory>/board/ueventd.kestrelm.rc:root/ueventd.kestrelm.rc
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
include $(KESTRELM_PATH)/hal/Android.mk
