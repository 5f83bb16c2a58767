# Cross build for Debian armhf (`scripts/deps.sh cross` installs the compilers, the armhf -dev
# packages side by side with the native ones, and qemu-user):
#   cmake -S . -B build/armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
# Built programs and tests run through qemu-user, so ctest works on the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Multiarch: the target's libraries and CMake packages live in /usr/lib/arm-linux-gnueabihf
# beside the native ones (CMAKE_LIBRARY_ARCHITECTURE picks them); programs are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The wrapper looks only in the target's pkg-config folders.
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "pkg-config for armhf")

# The dynamic loader and libraries are installed where the target expects them
# (/lib/arm-linux-gnueabihf), so qemu needs no -L.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
