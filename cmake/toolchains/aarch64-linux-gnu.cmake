# Cross build for 64-bit Arm Linux with Debian's cross compiler (crossbuild-essential-arm64) and
# the :arm64 builds of the libraries (dpkg --add-architecture arm64). The built programs and tests
# run on this machine under qemu-user (qemu-user-static).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Debian's multiarch layout: the target's libraries and CMake package files live under
# /usr/lib/aarch64-linux-gnu, arch-independent headers and package files under /usr/include and
# /usr/share. This keeps find_package from taking the build machine's x86-64 copies.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# pkg-config reads only the target's .pc files (and the arch-independent ones).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Everything CMake runs of the target (gtest discovery, ctest, add_custom_command on an
# executable target) goes through the emulator. The programs then load what an arm64 Debian
# machine would: the loader /lib/ld-linux-aarch64.so.1 and every library from the :arm64 packages
# (libc6:arm64 comes with libstdc++6:arm64). No -L /usr/aarch64-linux-gnu: that prefix holds the
# cross compiler's own loader, of another glibc build than the libc6:arm64 that the :arm64
# libraries pull in through the loader cache; with that pair the log tests hung in libc.
find_program(GC_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
if(NOT EXISTS /lib/ld-linux-aarch64.so.1)
  message(FATAL_ERROR "no /lib/ld-linux-aarch64.so.1: install libc6:arm64 (bash scripts/install-deps.sh arm64)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${GC_QEMU_AARCH64}")
