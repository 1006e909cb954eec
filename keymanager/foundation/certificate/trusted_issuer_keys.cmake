# Writes trusted_issuer_keys.inc from trusted_issuer_keys.txt: lines
# "CA <hex>" and "ROOT <hex>", '#' starts a comment.
function(velk_trusted_issuer_keys source output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(STRINGS ${source} lines)
  set(ca "")
  set(root "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(NOT line MATCHES "^(CA|ROOT)[ \t]+([0-9A-Fa-f]+)$")
      message(FATAL_ERROR "${source}: not a key line: ${line}")
    endif()
    string(TOLOWER "${CMAKE_MATCH_2}" key)
    if(CMAKE_MATCH_1 STREQUAL "CA")
      string(APPEND ca "    \"${key}\",\n")
    else()
      string(APPEND root "    \"${key}\",\n")
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${output} CONTENT
"// Generated from trusted_issuer_keys.txt; do not edit.
constexpr const char* kBuiltInCaKeys[] = {
${ca}    \"\",
};
constexpr const char* kBuiltInRootKeys[] = {
${root}    \"\",
};
" @ONLY)
endfunction()
