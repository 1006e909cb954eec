# A product-only build (VELK_BUILD_TESTS=OFF) builds and installs the suite
# without its tests: no GoogleTest, no Qt Test, no emulator or harness. The
# folders of the deliverables keep their `add_subdirectory(tests)` and
# `add_subdirectory(fuzz)`; here such folders are not entered.
if(NOT VELK_BUILD_TESTS)
  function(add_subdirectory source)
    get_filename_component(name "${source}" NAME)
    if(NOT name MATCHES "^(tests|fuzz)$")
      _add_subdirectory(${ARGV})
    endif()
  endfunction()
endif()
