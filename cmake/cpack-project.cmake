# Read by cpack for each package it makes. dpkg-shlibdeps takes the
# architecture whose libraries it looks up from DEB_HOST_ARCH: for a
# cross-build, the target's (from CPACK_DEBIAN_PACKAGE_ARCHITECTURE).
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
endif()
