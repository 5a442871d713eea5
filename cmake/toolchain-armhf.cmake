# Cross-build for the instrument's CPU (32-bit ARM, hard float) on Debian 12:
#   scripts/install-deps-cross armhf
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
# (scripts/test-cross armhf does both and runs the tests under QEMU.)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VEX_CROSS_TRIPLET arm-linux-gnueabihf)
set(VEX_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
