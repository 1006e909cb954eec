include(GoogleTest)

# velk_gtest(NAME SOURCES ... LIBS ... [ENV VAR=VALUE ...] [LABELS ...])
# One GoogleTest program, its cases registered one by one with ctest.
# Every test gets a fresh VELK_ROOT through testing/harness/with-root.
function(velk_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads ${T_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    VELK_BUILD_DIR="${CMAKE_BINARY_DIR}" VELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "${T_ENV}" LABELS "${T_LABELS}" TIMEOUT 120)
endfunction()
