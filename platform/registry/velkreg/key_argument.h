// "HKLM\SOFTWARE\..." on the command line and in import files.
#ifndef VELKREG_KEY_ARGUMENT_H
#define VELKREG_KEY_ARGUMENT_H

#include <string>
#include <string_view>

#include "velk/registry.h"

namespace velkreg {

struct KeyArgument {
  VELK_HKEY root = nullptr;
  std::string path;  // below the root; may be empty
};

// Accepts HKLM, HKCU, HKCR and their long forms (HKEY_LOCAL_MACHINE, ...),
// in any case, alone or followed by '\' and the path.
bool parseKeyArgument(std::string_view text, KeyArgument& out);

}  // namespace velkreg

#endif
