# Build for ARMv6 boards (Raspberry Pi 1, Zero, Zero W on 32-bit Raspberry Pi OS), whose
# archive is built for ARMv6 with VFPv2 in ARM state; Debian's armhf is ARMv7. Here it
# cross-compiles with Debian's armhf compilers and libraries (`scripts/deps.sh cross`), which
# proves our own objects need nothing beyond ARMv6 (the test command reads each object's
# build attributes); the linked program also pulls in Debian's ARMv7 libraries, so it is
# not for such a board. On the board itself, build natively: its compiler already targets
# ARMv6.
#   cmake -S . -B build/armv6 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armv6.cmake
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-armhf.cmake)
set(CMAKE_SYSTEM_PROCESSOR armv6)
set(CMAKE_C_FLAGS_INIT "-march=armv6+fp -marm -mfpu=vfp")
set(CMAKE_CXX_FLAGS_INIT "-march=armv6+fp -marm -mfpu=vfp")
