include(GoogleTest)

# velk_test_guard(TARGET): every GoogleTest program fails when one of its
# tests touched a system root that is not the test's own temporary one
# (testing/harness/system_root_guard.cpp).
function(velk_test_guard name)
  target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/testing/harness/system_root_guard.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include)
endfunction()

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
  target_compile_definitions(${name} PRIVATE
    VELK_BUILD_DIR="${CMAKE_BINARY_DIR}" VELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # Helpers shared by the tests of several deliverables.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/testing/harness)
  # Empty values would shift the property list, so add only what is given.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # NO_PRETTY_VALUES: a parameterised case is named by its own name only,
  # never by the bytes of its parameter, so a name from one build runs in any.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES PROPERTIES ${props})
endfunction()

# velk_client_preload(TEST...): in a sanitizer build an outside client
# (python, pkcs11-tool, p11-kit) can load our libraries only with the
# sanitizer runtime loaded first; the tests find it in VELK_CLIENT_PRELOAD.
function(velk_client_preload)
  if(NOT VELK_SANITIZE)
    return()
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
    OUTPUT_VARIABLE ubsan OUTPUT_STRIP_TRAILING_WHITESPACE)
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT "VELK_CLIENT_PRELOAD=${asan} ${ubsan}")
endfunction()
