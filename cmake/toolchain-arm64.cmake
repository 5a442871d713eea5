# Cross-build for 64-bit ARM on Debian 12:
#   scripts/install-deps-cross arm64
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
# (scripts/test-cross arm64 does both and runs the tests under QEMU.)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VEX_CROSS_TRIPLET aarch64-linux-gnu)
set(VEX_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
