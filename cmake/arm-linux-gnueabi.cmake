# The board build: 32-bit ARM (armeabi-v7a), Thumb-2, VFPv3-D16 with the
# soft-float calling convention, so floats and doubles travel in core
# registers as the Android platform expects. Debian's arm-linux-gnueabi
# (armel) toolchain uses that convention; the gnueabihf one does not.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KESTREL_TARGET_TRIPLE arm-linux-gnueabi)
set(CMAKE_C_COMPILER ${KESTREL_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KESTREL_TARGET_TRIPLE}-g++)
set(CMAKE_NM arm-linux-gnueabi-nm CACHE FILEPATH "")
set(KESTREL_ARM_FLAGS "-march=armv7-a -mfloat-abi=softfp -mfpu=vfpv3-d16 -mthumb")
set(CMAKE_C_FLAGS_INIT "${KESTREL_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${KESTREL_ARM_FLAGS}")
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Test programs run under user-mode qemu with the cross toolchain's libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabi)
