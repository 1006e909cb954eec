# Compiler and linker settings for the whole tree.
#
# VELK_SANITIZE builds everything with AddressSanitizer and UBSan, as CI does.
# Such a build exists to run the tests, so it is made for a short build: -O1
# (what the sanitizers are made for) and line tables for the reports' stack
# traces instead of full debug information.
#
# With clang, a sanitizer build also builds the fuzz targets (linked with
# libFuzzer, the tree without coverage instrumentation), so one compiler pass
# serves both the test suite and the fuzz targets' seed runs; VELK_FUZZ builds
# the whole tree instrumented for fuzzing (cmake/VelkFuzz.cmake).
add_compile_options(-Wall -Wextra)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(VELK_LINE_TABLES -gline-tables-only)
else()
  set(VELK_LINE_TABLES -g1)
endif()

if(VELK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -O1 ${VELK_LINE_TABLES})
  add_link_options(-fsanitize=address,undefined)
endif()

# lld links the hundred test programs several times faster than ld.bfd.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld VELK_HAVE_LLD)
if(VELK_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Libraries are linked with every symbol resolved. clang's sanitizer runtime
# is linked into programs only, so a clang sanitizer build leaves its hooks
# unresolved in libraries until a program (or a preloaded runtime) brings them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (VELK_SANITIZE OR VELK_FUZZ))
  set(VELK_NO_UNDEFINED "")
else()
  set(VELK_NO_UNDEFINED -Wl,--no-undefined)
endif()

# An outside program (pkcs11-tool, python3, openssl) loads a sanitizer build
# of our libraries only with the sanitizer runtime loaded first: tests pass
# VELK_SANITIZER_PRELOAD to it as VELK_CLIENT_PRELOAD, for LD_PRELOAD.
set(VELK_SANITIZER_PRELOAD "")
if(VELK_SANITIZE OR VELK_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
      OUTPUT_VARIABLE velk_runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(VELK_SANITIZER_PRELOAD "${velk_runtime_dir}/libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so")
  else()
    foreach(runtime libasan.so libubsan.so)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
        OUTPUT_VARIABLE velk_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
      list(APPEND VELK_SANITIZER_PRELOAD ${velk_runtime})
    endforeach()
    list(JOIN VELK_SANITIZER_PRELOAD " " VELK_SANITIZER_PRELOAD)
  endif()
endif()

# Fuzz targets are built in a fuzzing build and in a clang sanitizer build,
# with the tests, whose harness they share.
set(VELK_FUZZ_TARGETS OFF)
if(VELK_BUILD_TESTS AND (VELK_FUZZ OR (VELK_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")))
  set(VELK_FUZZ_TARGETS ON)
endif()
