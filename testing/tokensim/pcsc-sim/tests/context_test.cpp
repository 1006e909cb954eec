// Contexts and the reader list.
#include <cstdlib>
#include <fstream>
#include <string>

#include "sim_test_support.h"

namespace pcscsim_test {
namespace {

// Builds a PC/SC multi-string where each name ends in NUL and one more NUL ends the list; {"A",
// "B"} gives "A\0B\0\0", five bytes.
std::string multiString(std::initializer_list<std::string> names) {
  std::string list;
  for (const std::string& name : names) list.append(name).push_back('\0');
  list.push_back('\0');
  return list;
}

TEST_F(SimTest, NoTokenFolderIsNoService) {
  SCARDCONTEXT c = 0;
  const std::string notAFolder = (sim.dir() / "plain-file").string();
  std::ofstream(notAFolder) << "x";
  // Four cases: variable unset, empty, naming a missing path, naming a regular file; each must
  // refuse the context.
  for (const char* dir : {static_cast<const char*>(nullptr), "", "/nonexistent/tokensim", notAFolder.c_str()}) {
    SCOPED_TRACE(dir ? dir : "(unset)");
    if (dir) ::setenv("TOKENSIM_DIR", dir, 1);
    else ::unsetenv("TOKENSIM_DIR");
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c), SCARD_E_NO_SERVICE);
  }
}

TEST_F(SimTest, ContextsAreCheckedAndReleasedOnce) {
  SCARDCONTEXT c = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &c), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardIsValidContext(c), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardReleaseContext(c), SCARD_S_SUCCESS);
  // After release the id is invalid, and so are a second release and any use of it.
  EXPECT_EQ(SCardIsValidContext(c), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(SCardReleaseContext(c), SCARD_E_INVALID_HANDLE);
  DWORD size = 0;
  EXPECT_EQ(SCardListReaders(c, nullptr, nullptr, &size), SCARD_E_INVALID_HANDLE);
  // Scope 99 is an unknown scope; a null output pointer is a bad parameter.
  EXPECT_EQ(SCardEstablishContext(99, nullptr, nullptr, &c), SCARD_E_INVALID_VALUE);
  EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, nullptr), SCARD_E_INVALID_PARAMETER);
}

TEST_F(SimTest, ListsReadersInNameOrder) {
  // Not in creation order; control files and hidden files are no readers.
  sim.insert("Other Reader 00 00");
  sim.insert("QMX CCID KEY 0 01 00");
  sim.insert(kReader);
  // The fault file, the trace file and the hidden file all live in the folder and must not show up
  // as readers.
  sim.addFault("QMX CCID KEY 0 01 00", "answer getresponse");
  sim.enableTrace(kReader);
  std::ofstream(sim.dir() / ".hidden.token") << "x";
  const std::string expected = multiString({"Other Reader 00 00", kReader, "QMX CCID KEY 0 01 00"});
  const SCARDCONTEXT c = context();

  DWORD size = 0;
  ASSERT_EQ(SCardListReaders(c, nullptr, nullptr, &size), SCARD_S_SUCCESS);
  // A size query with no buffer reports the full length, including the final NUL.
  EXPECT_EQ(size, expected.size());

  std::string list(size, 'x');
  ASSERT_EQ(SCardListReaders(c, nullptr, list.data(), &size), SCARD_S_SUCCESS);
  EXPECT_EQ(list, expected);

  char* allocated = nullptr;
  // With SCARD_AUTOALLOCATE the library allocates the list and writes its pointer into the buffer
  // argument; it is freed with SCardFreeMemory.
  size = SCARD_AUTOALLOCATE;
  ASSERT_EQ(SCardListReaders(c, nullptr, reinterpret_cast<char*>(&allocated), &size), SCARD_S_SUCCESS);
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(std::string(allocated, size), expected);
  EXPECT_EQ(SCardFreeMemory(c, allocated), SCARD_S_SUCCESS);

  // One byte short fails, yet still reports the size needed.
  size = static_cast<DWORD>(expected.size() - 1);
  EXPECT_EQ(SCardListReaders(c, nullptr, list.data(), &size), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, expected.size());
}

TEST_F(SimTest, ReaderListFollowsTheFolder) {
  const SCARDCONTEXT c = context();
  DWORD size = 0;
  EXPECT_EQ(SCardListReaders(c, nullptr, nullptr, &size), SCARD_E_NO_READERS_AVAILABLE);
  sim.insert(kReader);
  ASSERT_EQ(SCardListReaders(c, nullptr, nullptr, &size), SCARD_S_SUCCESS);
  // One reader: its name, its NUL and the list's closing NUL, so name length plus 2.
  EXPECT_EQ(size, std::string(kReader).size() + 2);
  EXPECT_TRUE(sim.remove(kReader));
  EXPECT_EQ(SCardListReaders(c, nullptr, nullptr, &size), SCARD_E_NO_READERS_AVAILABLE);
}

TEST_F(SimTest, ReaderGroupsAndErrorTexts) {
  const SCARDCONTEXT c = context();
  char groups[64];
  DWORD size = sizeof groups;
  ASSERT_EQ(SCardListReaderGroups(c, groups, &size), SCARD_S_SUCCESS);
  EXPECT_EQ(std::string(groups, size), multiString({"SCard$DefaultReaders"}));

  EXPECT_STREQ(pcsc_stringify_error(SCARD_E_NO_SERVICE), "Service not available.");
  EXPECT_STREQ(pcsc_stringify_error(SCARD_W_REMOVED_CARD), "Card was removed.");
  // An unknown code is shown as eight hex digits.
  EXPECT_STREQ(pcsc_stringify_error(0x12345), "Unknown error: 0x00012345");
}

}  // namespace
}  // namespace pcscsim_test
