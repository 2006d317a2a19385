# Cross build for the handset: 32-bit ARM, hard-float EABI, with Debian's
# arm-linux-gnueabihf compilers. Target libraries (liblog among them) come
# from Debian's armhf packages, installed side by side with the host's in the
# multiarch folders, so no separate sysroot is searched.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# cmake/AndroidLog.cmake looks for liblog under /usr/lib/<this>/android.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Programs found by find_program run on the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
