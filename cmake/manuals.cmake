# Manual pages from the scdoc sources in docs/man/: NAME.SECTION.scd becomes
# man/NAME.SECTION.gz in the build tree (gzip -n: no name or time stamp, so
# the same source gives the same bytes), installed with its program's
# component. Sets VEX_MANUAL_<NAME> to the built file.
find_program(VEX_SCDOC scdoc)
find_program(VEX_GZIP gzip)
if(NOT VEX_SCDOC OR NOT VEX_GZIP)
  message(FATAL_ERROR "The manual pages need scdoc and gzip (scripts/install-deps installs them)")
endif()

set(_vex_manuals)
foreach(_vex_page vex-pkg-tool.1:tool vex-pkg-manifest.5:tool vex-pkg-install.8:installer)
  string(REPLACE ":" ";" _vex_parts ${_vex_page})
  list(GET _vex_parts 0 _vex_name)
  list(GET _vex_parts 1 _vex_component)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" _vex_section ${_vex_name})
  set(_vex_source ${CMAKE_SOURCE_DIR}/docs/man/${_vex_name}.scd)
  set(_vex_output ${CMAKE_BINARY_DIR}/man/${_vex_name}.gz)
  add_custom_command(OUTPUT ${_vex_output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "\"$0\" < \"$1\" | \"$2\" -9n > \"$3\"" ${VEX_SCDOC} ${_vex_source} ${VEX_GZIP} ${_vex_output}
    DEPENDS ${_vex_source}
    COMMENT "Manual page ${_vex_name}"
    VERBATIM)
  list(APPEND _vex_manuals ${_vex_output})
  install(FILES ${_vex_output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_vex_section} COMPONENT ${_vex_component})
endforeach()
add_custom_target(manuals ALL DEPENDS ${_vex_manuals})
