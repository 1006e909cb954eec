# libFuzzer targets (clang only). With VELK_FUZZ=ON (scripts/fuzz configures
# it) the whole tree is built with coverage for the fuzzer and with ASan and
# UBSan, for fuzzing; a clang sanitizer build builds the same targets without
# coverage, enough to run them over their seeds (cmake/VelkBuild.cmake). Each
# target links libFuzzer's main. A target's seed corpus lives beside it, in
# fuzz/corpus/<name>, and build/fuzz/<name>.corpus names it so scripts/fuzz
# finds it.
if(VELK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELK_FUZZ needs clang: configure with -DCMAKE_C_COMPILER=clang "
                        "-DCMAKE_CXX_COMPILER=clang++ (scripts/fuzz does)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VELK_FUZZ_TARGETS)
  add_custom_target(fuzz_targets)
endif()

# velk_fuzz_target(NAME SOURCES ... LIBS ...): build/fuzz/fuzz_<NAME>, seeds
# in the calling folder's corpus/<NAME>; testing/fuzz holds what every
# target may share. VELK_FUZZ_SOURCE_DIR names the calling folder, where a
# target finds fixed material its seeds were made for (keys, certificates),
# and VELK_FUZZ_SHARED_DIR testing/fuzz. With SOFT_PROVIDER the software
# provider is built with the target and VELK_SOFTCSP_LIBRARY names it
# (testing/fuzz/soft_provider.h registers it).
function(velk_fuzz_target name)
  if(NOT VELK_FUZZ_TARGETS)
    return()
  endif()
  cmake_parse_arguments(F "SOFT_PROVIDER" "" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/testing/fuzz)
  target_compile_definitions(fuzz_${name} PRIVATE VELK_FUZZ_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
                                                  VELK_FUZZ_SHARED_DIR="${PROJECT_SOURCE_DIR}/testing/fuzz")
  if(F_SOFT_PROVIDER)
    add_dependencies(fuzz_${name} velksoftcsp)
    target_link_libraries(fuzz_${name} PRIVATE velk_capi_blobs velkplatform)
    target_compile_definitions(fuzz_${name} PRIVATE VELK_SOFTCSP_LIBRARY="$<TARGET_FILE:velksoftcsp>")
  endif()
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_targets fuzz_${name})
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus "${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}\n")
endfunction()
