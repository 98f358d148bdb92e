# Cross build for the robot's computer (Linux on 64-bit Arm) with Debian's aarch64 g++ 12 and a
# sysroot of Debian 12 arm64 packages (scripts/arm64-sysroot.sh). Programs built here run on this
# machine through qemu-user (tests, test discovery).
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DTOLVANE_SYSROOT=build-arm64/sysroot
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TOLVANE_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build-arm64/sysroot" CACHE PATH "aarch64 sysroot")
get_filename_component(TOLVANE_SYSROOT "${TOLVANE_SYSROOT}" ABSOLUTE)
# try_compile projects read this file again and need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVANE_SYSROOT)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++-12)
set(CMAKE_SYSROOT "${TOLVANE_SYSROOT}")

# Libraries, headers and CMake packages from the sysroot alone; programs from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TOLVANE_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
  "${TOLVANE_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${TOLVANE_SYSROOT}/usr/share/pkgconfig")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L "${TOLVANE_SYSROOT}")
