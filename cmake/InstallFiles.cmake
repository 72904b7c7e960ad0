# Helpers for installed files that are made rather than copied.
include_guard(GLOBAL)

# Installs `template` (configured with @ONLY) into `destination` with @KAVRIN_INSTALL_PREFIX@
# replaced by the prefix it is installed under: `cmake --install --prefix` and CPack choose that
# only at install time.
function(kavrin_install_for_prefix template destination component)
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  set(staged "${CMAKE_CURRENT_BINARY_DIR}/for-prefix/${name}")
  set(KAVRIN_INSTALL_PREFIX "@KAVRIN_INSTALL_PREFIX@")
  configure_file("${template}" "${staged}.in" @ONLY)
  install(CODE "
    file(READ \"${staged}.in\" text)
    string(REPLACE \"@KAVRIN_INSTALL_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" text \"\${text}\")
    file(WRITE \"${staged}\" \"\${text}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\" TYPE FILE FILES \"${staged}\")"
    COMPONENT ${component})
endfunction()

# Writes `template` configured with @ONLY and compressed as Debian wants it (gzip -9n: no name or
# time in the header) to `output`, when CMake configures.
function(kavrin_configure_gzipped template output)
  configure_file("${template}" "${output}.plain" @ONLY)
  execute_process(COMMAND gzip -9nc "${output}.plain" OUTPUT_FILE "${output}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip could not compress ${output}.plain")
  endif()
endfunction()
