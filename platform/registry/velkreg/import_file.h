// Import files: what an installer would write, as text.
//   [HKLM\SOFTWARE\VELK\VELKUKeyManager]   starts a key (created on import)
//   "Name"=sz:text                          string (text to the end of line)
//   "Name"=dword:0000000a                   DWORD, hex
//   "Name"=hex:01,02,ff                     binary
//   "Name"=multi_sz:a|b                     multi-string, items split at '|'
//   @=sz:text                               the key's default value
// In names, \" and \\ stand for " and \. Blank lines and lines starting with
// ';' are skipped.
#ifndef VELKREG_IMPORT_FILE_H
#define VELKREG_IMPORT_FILE_H

#include "key_argument.h"
#include "value_text.h"

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace velkreg {

struct ImportValue {
  std::string name;
  std::uint32_t type = 0;
  Bytes data;
};

struct ImportKey {
  std::string text;  // as written in the file
  KeyArgument key;
  std::vector<ImportValue> values;
};

// Reads the whole file; on a malformed line returns false with
// "line N: what" in error. Besides the syntax it checks what the registry
// would refuse: a NUL byte in a key or value name, a key name component
// longer than 255 characters, a value name longer than 16383.
bool parseImport(std::istream& in, std::vector<ImportKey>& keys, std::string& error);

}  // namespace velkreg

#endif
