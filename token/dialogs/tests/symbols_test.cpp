// libylvane.so exports exactly the four dialog functions.
#include <gtest/gtest.h>

#include "dynamic_symbols.h"

#include <set>
#include <string>

namespace {

using velktest::DynamicSymbols;

// Compared as whole sets, so an extra exported name fails the test just as a missing one does, and
// the order of the names plays no part.
TEST(YlvaneSymbols, ExactlyTheFourDialogFunctions) {
  const std::set<std::string> expected{"KivTokenSelectLabel", "KivTokenGetUserPin",
                                       "KivTokenProcessing", "KivTokenPrintStatus"};
  EXPECT_EQ(DynamicSymbols(YLVANE_LIBRARY), expected);
}

}  // namespace
