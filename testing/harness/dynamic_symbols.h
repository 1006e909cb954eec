// The names a shared library defines in its dynamic symbol table, as
// `nm -D --defined-only` lists them (version suffixes dropped), for the tests
// that hold each library to its exact interface.
#pragma once

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace velktest {

inline std::set<std::string> DynamicSymbols(const std::string& library) {
  struct PipeCloser {
    void operator()(FILE* f) const { ::pclose(f); }
  };
  std::set<std::string> names;
  std::unique_ptr<FILE, PipeCloser> nm(
      ::popen(("nm -D --defined-only '" + library + "' 2>/dev/null").c_str(), "r"));
  if (!nm) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, nm.get()) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) names.insert(name.substr(0, name.find('@')));
  }
  return names;
}

}  // namespace velktest
