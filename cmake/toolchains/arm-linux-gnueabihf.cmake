# Cross build for the handset: 32-bit ARM, hard-float EABI, with Debian's
# arm-linux-gnueabihf compilers. Target libraries (liblog among them) come
# from Debian's armhf packages, installed side by side with the host's in the
# multiarch folders, so no separate sysroot is searched.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Without it GCC notes, for every std::vector of our records passed by value,
# that the ARM calling convention for it changed in GCC 7.1: nothing here is
# linked with code built before that.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# cmake/AndroidLog.cmake looks for liblog under /usr/lib/<this>/android.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Programs found by find_program run on the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# ARM programs run on the build machine under user-mode emulation: ctest and
# test discovery start them through this, and so do tests that start an ARM
# program themselves (sandbox/emulation.h). Plain qemu-arm takes the loader
# and every library from the multiarch armhf packages (libc6:armhf and the
# rest), one C library throughout; the cross toolchain's own copy under
# /usr/arm-linux-gnueabihf is only linked against, never loaded.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)

# pkg-config, where anything asks it, answers for the armhf packages, not
# the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
