# "cmake --install" and the Debian packages. Two components, one package each:
#   tool       vex-pkg-tool with vex-pkg-tool(1) and vex-pkg-manifest(5), for workstations;
#   installer  vex-pkg-install with vex-pkg-install(8), for the instrument (the armhf build).
# "cpack -G DEB" in a build directory makes both for that build's architecture;
# scripts/package runs it for build/ and build-armhf/ and checks the results.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/manuals.cmake)

install(TARGETS vex-pkg-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(TARGETS vex-pkg-install RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT installer)

install(FILES ${CMAKE_SOURCE_DIR}/tools/completion/vex-pkg-tool
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tool)

# The stand-ins "vex-pkg-tool try" puts first on PATH for the installer; the
# tool finds them in ../share/vex-pkg-tool/stand-ins, in the build tree too.
foreach(_vex_stand_in mount umount df)
  configure_file(${CMAKE_SOURCE_DIR}/tools/stand-ins/${_vex_stand_in}
    ${CMAKE_BINARY_DIR}/share/vex-pkg-tool/stand-ins/${_vex_stand_in} COPYONLY)
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/stand-ins/${_vex_stand_in}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/vex-pkg-tool/stand-ins COMPONENT tool)
endforeach()

set(VEX_PACKAGE_MAINTAINER "VEX instrument software <maintainers@vex.invalid>"
  CACHE STRING "Maintainer field of the Debian packages")

# The Debian architecture of what this build makes: the target's when cross-building.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE VEX_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
else()
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE VEX_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vex-pkg)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VEX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL tool installer)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VEX_DEB_ARCH})
# Library dependencies from dpkg-shlibdeps; for a cross-build it reads the
# :<arch> libraries' package data (cmake/cpack-project.cmake sets its architecture).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-project.cmake)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME vex-pkg-tool)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_TOOL_DESCRIPTION "makes, inspects and checks VEX system-update packages
vex-pkg-tool builds the system-update packages of the VEX instrument from an
XML manifest, signs, lists and verifies them, follows a running update and
writes the boot parameter block a test rig needs.")

set(CPACK_DEBIAN_INSTALLER_PACKAGE_NAME vex-pkg-install)
set(CPACK_DEBIAN_INSTALLER_PACKAGE_SECTION admin)
# Started by name: mount and umount; the window needs a platform plugin (linuxfb on the instrument).
set(CPACK_DEBIAN_INSTALLER_PACKAGE_DEPENDS "mount, qt6-qpa-plugins")
set(CPACK_COMPONENT_INSTALLER_DESCRIPTION "applies a system-update package to the VEX instrument
vex-pkg-install is the second phase of an update of the VEX instrument: it
shows the update window, checks the package and installs the boot loader,
service system, kernel, directories, tar archives, files and links it holds,
writing a numbered install log.")

include(CPack)
