# Sourced by every script that builds or tests: the Debian packages each
# kind of work needs, in one place, and ensure_packages to install them.
# Each stage script asks for all it uses itself, so that it runs alone on a
# new machine and the stages can run in any order.
source "$(dirname "${BASH_SOURCE[0]}")/ensure_packages.sh"

# The host build, its suites, the sanitizer and fuzz builds and the tools.
host_packages=(
  cmake g++ make pkg-config
  android-liblog-dev        # the platform's log library, built for Linux
  # Headers the platform's hardware/hardware.h includes (the stand-in in
  # platform/include does too), packaged from the platform's own sources.
  android-libcutils-dev android-platform-system-core-headers
  libfuse3-dev fuse3        # the sysfs test bench serves attribute files through FUSE
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  strace                    # counts system calls independently of the code under test
  clang libclang-rt-14-dev  # sanitizer and fuzzing runtimes
  valgrind
  librsvg2-bin              # SVG to PNG for the simulator's timeline
  nlohmann-json3-dev        # the simulator's tests read its trace as JSON
  util-linux procps
)

# Configuring, building and running the armhf preset (the handset build):
# the cross toolchain, qemu-arm, and every target library its CMake lists
# look for, even where only one target is built.
armhf_packages=(
  cmake make pkg-config binutils    # binutils: nm, which the export tests run
  g++-arm-linux-gnueabihf libc6-dev-armhf-cross
  qemu-user                         # runs every ARM program
  strace fuse3 librsvg2-bin         # what the suites use beside the programs
  nlohmann-json3-dev                # header-only: the simulator's tests read traces as JSON
  # Headers only, the same for every architecture: cutils/native_handle.h
  # and system/graphics.h, which hardware/hardware.h includes.
  android-libcutils-dev android-platform-system-core-headers
  libfuse3-dev                      # the bench's headers, the same for every architecture
  # Target side. Plain qemu-arm loads these multiarch libraries (libc6:armhf
  # and libstdc++6:armhf among them), one C library for every ARM program.
  android-liblog-dev:armhf
  libgtest-dev:armhf
  libfuse3-3:armhf                  # the sysfs bench (sandbox/ is always configured)
  libc6:armhf libstdc++6:armhf
)

# The emulated ARM machine of the kernel stage (scripts/arm_machine.sh): the
# system emulator and cpio for its initramfs. Its kernel, busybox and strace
# are armhf packages it downloads and unpacks itself, never installs.
machine_packages=(
  qemu-system-arm
  cpio
)
