// libylvane.so exports exactly the four dialog functions.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

struct PipeCloser {
  void operator()(FILE* f) const { ::pclose(f); }
};

std::set<std::string> DynamicSymbols(const std::string& library) {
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

TEST(YlvaneSymbols, ExactlyTheFourDialogFunctions) {
  const std::set<std::string> expected{"KivTokenSelectLabel", "KivTokenGetUserPin",
                                       "KivTokenProcessing", "KivTokenPrintStatus"};
  EXPECT_EQ(DynamicSymbols(YLVANE_LIBRARY), expected);
}

}  // namespace
