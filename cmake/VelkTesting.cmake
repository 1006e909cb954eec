include(GoogleTest)

# The system root guard (testing/harness/system_root_guard.cpp) is compiled
# once and its object linked into every GoogleTest program: each program fails
# when one of its tests touched a system root that is not the test's own
# temporary one. An object library, not a static one: nothing refers to the
# guard by name, so an archive member would be dropped by the linker.
add_library(velk_system_root_guard OBJECT ${CMAKE_SOURCE_DIR}/testing/harness/system_root_guard.cpp)
target_include_directories(velk_system_root_guard PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(velk_system_root_guard PRIVATE GTest::gtest)

# Test programs are built without optimisation: what they test is the
# libraries, built as the product is, and their own code (large tables of
# cases above all) compiles several times faster so. GoogleTest's header is
# parsed once for all of them (a precompiled header they share).
set(VELK_TEST_DEFINITIONS VELK_BUILD_DIR="${CMAKE_BINARY_DIR}" VELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# A program itself, so that it is compiled exactly as the test programs are
# (position-independent executable code), which the header must match.
add_executable(velk_test_pch ${CMAKE_SOURCE_DIR}/testing/harness/test_pch.cpp)
target_link_libraries(velk_test_pch PRIVATE GTest::gtest)
# -pthread and -fPIC for all: pcsc-lite's flags bring the one and Qt's the
# other to some of them, and the header must be compiled as every user of it
# is.
target_compile_options(velk_test_pch PRIVATE -O0 -pthread -fPIC)
target_compile_definitions(velk_test_pch PRIVATE ${VELK_TEST_DEFINITIONS})
target_precompile_headers(velk_test_pch PRIVATE <gtest/gtest.h>)

# velk_test_guard(TARGET): a test program's build settings (above) and the
# guard linked in.
function(velk_test_guard name)
  target_link_libraries(${name} PRIVATE velk_system_root_guard)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_compile_options(${name} PRIVATE -O0 -pthread -fPIC)
  target_compile_definitions(${name} PRIVATE ${VELK_TEST_DEFINITIONS})
  target_precompile_headers(${name} REUSE_FROM velk_test_pch)
endfunction()

# Appends the ENVIRONMENT and LABELS properties to the list named `out`;
# empty values would shift the property list, so only what is given.
macro(velk_test_env_labels out env labels)
  if(NOT "${env}" STREQUAL "")
    list(APPEND ${out} ENVIRONMENT "${env}")
  endif()
  if(NOT "${labels}" STREQUAL "")
    list(APPEND ${out} LABELS "${labels}")
  endif()
endmacro()

# velk_gtest(NAME SOURCES ... LIBS ... [ENV VAR=VALUE ...] [LABELS ...] [TIMEOUT SECONDS])
# One GoogleTest program, its cases registered one by one with ctest, each
# stopped after TIMEOUT seconds (120 unless given).
# Tests that touch files set their own fresh VELK_ROOT.
function(velk_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  velk_test_guard(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads ${T_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Helpers shared by the tests of several deliverables.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/testing/harness)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  velk_test_env_labels(props "${T_ENV}" "${T_LABELS}")
  # NO_PRETTY_VALUES: a parameterised case is named by its own name only,
  # never by the bytes of its parameter, so a name from one build runs in any.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES PROPERTIES ${props})
endfunction()

# LD_PRELOAD of the tests that run on whole-second file times
# (testing/whole-seconds): the stand-in, after the sanitizer runtimes where a
# program loads them as libraries (GCC's), which must come first.
set(VELK_WHOLE_SECONDS_PRELOAD "${CMAKE_BINARY_DIR}/lib/test-preload/libwhole-seconds.so")
if(VELK_SANITIZE AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(VELK_WHOLE_SECONDS_PRELOAD "${VELK_SANITIZER_PRELOAD} ${VELK_WHOLE_SECONDS_PRELOAD}")
endif()

# velk_whole_seconds_tests(NAME FILTER [ENV VAR=VALUE] [LABELS ...]): the cases
# of the test program NAME that the GoogleTest filter FILTER selects,
# registered once more as "whole_seconds.<case>" to run with file times cut
# to whole seconds (VELK_WHOLE_SECONDS_PRELOAD).
function(velk_whole_seconds_tests name filter)
  cmake_parse_arguments(T "" "" "ENV;LABELS" ${ARGN})
  set(props TIMEOUT 120 ENVIRONMENT_MODIFICATION "LD_PRELOAD=set:${VELK_WHOLE_SECONDS_PRELOAD}")
  velk_test_env_labels(props "${T_ENV}" "${T_LABELS}")
  gtest_discover_tests(${name} TEST_PREFIX "whole_seconds." TEST_FILTER "${filter}"
    DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES PROPERTIES ${props})
  add_dependencies(${name} whole_seconds)
endfunction()
