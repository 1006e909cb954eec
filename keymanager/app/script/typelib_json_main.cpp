// Writes the type library's JSON to the file named by its argument (run at
// build time, so the shim and tools find it beside the program).
#include <cstdio>
#include <fstream>

#include "app/script/type_library.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tessmoor_typelib OUTPUT.json\n");
    return 2;
  }
  const std::string json = tessmoor::script::TessmoorTypeLibraryJson();
  const std::string temp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << json << '\n';
    if (!out.flush()) return 1;
  }
  return std::rename(temp.c_str(), argv[1]) == 0 ? 0 : 1;
}
