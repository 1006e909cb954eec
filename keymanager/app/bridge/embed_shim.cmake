# Writes the shim's text into a C++ source as one raw string.
file(READ ${IN} text)
file(WRITE ${OUT} "// Generated from velk-bridge.js at build time.\n#include \"app/bridge/bridge_shim.h\"\n\nnamespace tessmoor::bridge {\n\nstd::string_view BridgeShimScript() {\n  static constexpr char kText[] = R\"VELKJS(${text})VELKJS\";\n  return {kText, sizeof kText - 1};\n}\n\n}  // namespace tessmoor::bridge\n")
