# Cross build for Debian arm64 (`scripts/deps.sh cross` installs the compilers, the arm64 -dev
# packages side by side with the native ones, and qemu-user):
#   cmake -S . -B build/arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
# Built programs and tests run through qemu-user, so ctest works on the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch: the target's libraries and CMake packages live in /usr/lib/aarch64-linux-gnu
# beside the native ones (CMAKE_LIBRARY_ARCHITECTURE picks them); programs are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The wrapper looks only in the target's pkg-config folders.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")

# The dynamic loader and libraries are installed where the target expects them
# (/lib/aarch64-linux-gnu), so qemu needs no -L.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
