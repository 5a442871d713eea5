# "cmake --install" and the Debian packages. Two components, one package each:
#   tool       vex-pkg-tool with vex-pkg-tool(1) and vex-pkg-manifest(5), for workstations;
#   installer  vex-pkg-install with vex-pkg-install(8), for the instrument (the armhf build).
# "cpack -G DEB" in a build directory makes both for that build's architecture;
# scripts/package runs it for build/ and build-armhf/ and checks the results.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/manuals.cmake)

# Installed programs are stripped, as in the Debian packages; -DVEX_INSTALL_STRIP=OFF
# keeps their symbols (cmake --install --strip strips in any case).
option(VEX_INSTALL_STRIP "cmake --install strips the programs" ON)
foreach(_vex_component tool installer)
  if(VEX_INSTALL_STRIP)
    install(CODE "set(CMAKE_INSTALL_DO_STRIP 1)" COMPONENT ${_vex_component})
  endif()
endforeach()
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

# What Debian policy asks of every package: a copyright file and a changelog
# (gzip -n: the same bytes from the same text) in its documentation
# directory, and the overrides of lintian tags that are intended.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" ${VEX_GZIP} ${CMAKE_BINARY_DIR}/debian/changelog
    ${CMAKE_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog
  COMMENT "Debian changelog"
  VERBATIM)
add_custom_target(debian-changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
foreach(_vex_pair vex-pkg-tool:tool vex-pkg-install:installer)
  string(REPLACE ":" ";" _vex_parts ${_vex_pair})
  list(GET _vex_parts 0 _vex_package)
  list(GET _vex_parts 1 _vex_component)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_vex_package} COMPONENT ${_vex_component})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/${_vex_package}.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${_vex_package} COMPONENT ${_vex_component})
endforeach()

# For those who write manifests and read the JSON: the format, the schema and
# the example package's manifest (every kind of entry).
install(FILES ${CMAKE_SOURCE_DIR}/docs/manifest.md ${CMAKE_SOURCE_DIR}/docs/json.md
  ${CMAKE_SOURCE_DIR}/docs/json-schema-1.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vex-pkg-tool COMPONENT tool)
install(FILES ${CMAKE_SOURCE_DIR}/examples/system-update/manifest.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vex-pkg-tool/examples COMPONENT tool)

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
