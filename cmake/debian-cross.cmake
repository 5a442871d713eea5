# Shared part of the Debian 12 cross toolchains: the includer sets
# CMAKE_SYSTEM_PROCESSOR, VEX_CROSS_TRIPLET (the multiarch tuple) and
# VEX_CROSS_QEMU. Compilers from crossbuild-essential-<arch>, libraries,
# headers and CMake packages from the :<arch> multiarch packages under /usr,
# build tools (moc, rcc, uic) from the build machine's Qt.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VEX_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VEX_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VEX_CROSS_TRIPLET})

# Programs from the build machine; everything linked or included from the target.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkgconf:<arch> installs a wrapper that reads the target's .pc files only.
set(PKG_CONFIG_EXECUTABLE /usr/bin/${VEX_CROSS_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config for the target")

# Qt's build tools come from the build machine's qt6-base-dev-tools.
execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH
  OUTPUT_VARIABLE _vex_build_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
set(QT_HOST_PATH /usr CACHE PATH "Qt of the build machine")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${_vex_build_multiarch}/cmake CACHE PATH "CMake packages of the build machine's Qt")

# Test programs (and their discovery) run under QEMU user-mode. "-L /" makes it
# load the multiarch libc under /usr/lib/<tuple>: the cross compiler's own
# libc is older and crashes every program that starts a thread.
find_program(VEX_QEMU ${VEX_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VEX_QEMU} -L /)
