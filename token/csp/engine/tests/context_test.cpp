// Acquiring and releasing contexts through Dornfel's exports.
#include "engine_fixture.h"


namespace {

using namespace enginetest;

class ContextTest : public EngineTest {};

// Each case puts a token holding the given containers in a new reader and acquires with no name
// and no flags. An empty list fails with NTE_NOT_FOUND. A list holding "DefaultKeyContainer" picks
// that name even when it is not first. Any other list picks its first entry, so {"A", "B"} gives
// "A".
TEST_F(ContextTest, DefaultContainerFollowsTheList) {
  struct Case {
    std::vector<std::string> containers;
    std::uint32_t error;
    std::string chosen;
  };
  const Case cases[] = {
      // No container: the default name, which is not on the token.
      {{}, NTE_NOT_FOUND, ""},
      {{"A", "DefaultKeyContainer"}, 0, "DefaultKeyContainer"},
      {{"A", "B"}, 0, "A"},
  };
  // The reader number climbs by one per case, and the previous case's token is removed first, so
  // only one token is present at each acquisition.
  int reader = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.containers.size());
    sim_.remove(Reader(reader));
    Insert(Reader(++reader), TokenSetup{.containers = c.containers});
    HCRYPTPROV prov = 0;
    // Acquire yields 0 on success or the last error, and the engine's log is streamed only when
    // the comparison fails.
    EXPECT_EQ(Acquire(&prov, nullptr, 0), c.error) << Log();
    if (c.error == 0) {
      EXPECT_EQ(ContainerOf(prov), c.chosen);
      // Only a successful case has a handle to release.
      EXPECT_TRUE(KivCPReleaseContext(prov, 0));
    }
  }
  // With no container, the verify context keeps the default name out.
  sim_.remove(Reader(reader));
  Insert(Reader(++reader));
  HCRYPTPROV prov = 0;
  // With CRYPT_NEWKEYSET and no name, the engine creates "DefaultKeyContainer" after a PIN prompt.
  // No answer has been scripted yet, so this attempt ends with NTE_FAIL.
  ASSERT_EQ(Acquire(&prov, nullptr, CRYPT_NEWKEYSET), NTE_FAIL);  // no PIN answered: cancel
  // One "pin 1234" line lets the second attempt log in and create the container.
  Script({"pin 1234"});
  ASSERT_EQ(Acquire(&prov, nullptr, CRYPT_NEWKEYSET), 0u);
  EXPECT_EQ(ContainerOf(prov), "DefaultKeyContainer");
  EXPECT_TRUE(KivCPReleaseContext(prov, 0));
  // The token ends up with exactly the one new container, so the cancelled attempt wrote nothing.
  EXPECT_EQ(Containers(Reader(reader)), std::vector<std::string>{"DefaultKeyContainer"});
}

// Creating a name that is already on the token fails with NTE_EXISTS before any dialog opens, and
// *prov keeps the sentinel 0x55, so the failure writes no handle.
TEST_F(ContextTest, NewKeysetComparesWholeNames) {
  Insert(Reader(0), TokenSetup{.containers = {"A"}});
  HCRYPTPROV prov = 0x55;
  sim_.enableTrace(Reader(0));
  EXPECT_EQ(Acquire(&prov, "A", CRYPT_NEWKEYSET), NTE_EXISTS);
  EXPECT_EQ(prov, 0x55u);
  EXPECT_TRUE(Transcript().empty());  // not even a PIN was asked for
  // "Ab" contains the listed "A", and is not in the list.
  Script({"pin 1234"});
  // "Ab" starts with the listed "A". Its creation succeeding shows that the existence check
  // compares whole names, not prefixes.
  ASSERT_EQ(Acquire(&prov, "Ab", CRYPT_NEWKEYSET), 0u);
  EXPECT_EQ(ContainerOf(prov), "Ab");
  EXPECT_TRUE(KivCPReleaseContext(prov, 0));
  EXPECT_EQ(Containers(Reader(0)), (std::vector<std::string>{"A", "Ab"}));
  // Exactly one dialog was shown, the PIN prompt answered by the scripted line.
  EXPECT_EQ(Transcript(), (std::vector<std::string>{"GetUserPin -> pin"}));
}

// CRYPT_DELETEKEYSET removes the named container and sets *prov to 0 rather than returning a
// handle, so there is nothing to release afterwards.
TEST_F(ContextTest, DeleteKeysetGivesHandleZeroAndLeavesTheTokenFree) {
  Insert(Reader(0), TokenSetup{.containers = {"A", "B"}});
  Script({"pin 1234"});
  HCRYPTPROV prov = 0x55;
  ASSERT_EQ(Acquire(&prov, "A", CRYPT_DELETEKEYSET), 0u);
  EXPECT_EQ(prov, 0u);
  EXPECT_EQ(Containers(Reader(0)), std::vector<std::string>{"B"});
  // Deleting a missing container fails in the token.
  Script({"pin 1234"});
  // A PIN is scripted again, so this second deletion of "A" reaches the token and fails there with
  // NTE_FAIL, not NTE_NOT_FOUND.
  EXPECT_EQ(Acquire(&prov, "A", CRYPT_DELETEKEYSET), NTE_FAIL);
}

// Verify contexts open no dialog, so the transcript stays empty. With no name, PP_CONTAINER is
// empty. A listed name is reported back. An unlisted name fails with NTE_NOT_FOUND and a
// "Container not exist" log line.
TEST_F(ContextTest, VerifyContextWithAndWithoutName) {
  Insert(Reader(0), TokenSetup{.containers = {"A"}});
  HCRYPTPROV prov = 0;
  ASSERT_EQ(Acquire(&prov, nullptr, CRYPT_VERIFYCONTEXT), 0u);
  EXPECT_EQ(ContainerOf(prov), "");
  EXPECT_TRUE(KivCPReleaseContext(prov, 0));
  ASSERT_EQ(Acquire(&prov, "A", CRYPT_VERIFYCONTEXT), 0u);
  EXPECT_EQ(ContainerOf(prov), "A");
  EXPECT_TRUE(KivCPReleaseContext(prov, 0));
  EXPECT_EQ(Acquire(&prov, "Z", CRYPT_VERIFYCONTEXT), NTE_NOT_FOUND);
  EXPECT_NE(Log().find("KivCPAcquireContext_Api-->Container not exist"), std::string::npos);
  EXPECT_TRUE(Transcript().empty());
}

// Each token state fails a verify context with the same NTE_FAIL, so the log lines are what tell
// the three cases apart.
TEST_F(ContextTest, TokensThatCannotServe) {
  HCRYPTPROV prov = 0;
  // No token at all.
  EXPECT_EQ(Acquire(&prov, nullptr, CRYPT_VERIFYCONTEXT), NTE_FAIL);
  EXPECT_NE(Log().find("KivCspHelp_GetDevHandle->no dev"), std::string::npos);
  // Never initialised: an empty label, and no error line for it.
  Insert(Reader(0), TokenSetup{.label = "", .application = false, .userRetries = 6, .containers = {}});
  EXPECT_EQ(Acquire(&prov, nullptr, CRYPT_VERIFYCONTEXT), NTE_FAIL);
  EXPECT_EQ(Log().find("KivCspHelp_CheckDevFormat-->"), std::string::npos);
  // Initialised, without "VELK_APP".
  sim_.remove(Reader(0));
  Insert(Reader(0), TokenSetup{.label = "TOKENSIM", .application = false, .userRetries = 6, .containers = {}});
  EXPECT_EQ(Acquire(&prov, nullptr, CRYPT_VERIFYCONTEXT), NTE_FAIL);
  EXPECT_NE(Log().find("KivCspHelp_OpenApp-->SKF_OpenApplication"), std::string::npos);
}

// With a single token present, acquisition takes it without a selection dialog.
TEST_F(ContextTest, OneTokenIsTakenWithoutAsking) {
  Insert(Reader(0), TokenSetup{.containers = {"A"}});
  HCRYPTPROV prov = 0;
  ASSERT_EQ(Acquire(&prov, "A", 0), 0u);
  EXPECT_TRUE(Transcript().empty());
  EXPECT_TRUE(KivCPReleaseContext(prov, 0));
}

// Twenty tokens are inserted and only the one in reader 17 holds "mine". The selection list stops
// at sixteen entries, so that token is never offered. Choices are zero-based: "select 15" picks
// the last entry, and "select 16" falls outside the list.
TEST_F(ContextTest, TwentyTokensOfferTheFirstSixteen) {
  for (int i = 0; i < 20; ++i)
    Insert(Reader(i), TokenSetup{.containers = i == 17 ? std::vector<std::string>{"mine"}
                                                       : std::vector<std::string>{}});
  Script({"select 15"});
  HCRYPTPROV prov = 0;
  // Entry 15 of the list is a token without "mine".
  EXPECT_EQ(Acquire(&prov, "mine", CRYPT_VERIFYCONTEXT), NTE_NOT_FOUND);
  const std::vector<std::string> transcript = Transcript();
  ASSERT_EQ(transcript.size(), 1u);
  // rfind with position 0 is a starts-with test. The line must begin with the count of offered
  // entries, 16.
  EXPECT_EQ(transcript[0].rfind("SelectLabel 16 ", 0), 0u) << transcript[0];
  // Names are passed whole, in the library's order.
  EXPECT_NE(transcript[0].find(Reader(0) + "|"), std::string::npos);
  // A cancelled choice ends the acquisition.
  Script({"cancel"});
  EXPECT_EQ(Acquire(&prov, nullptr, CRYPT_VERIFYCONTEXT), NTE_FAIL);
  // A choice outside the list counts as none.
  Script({"select 16"});
  EXPECT_EQ(Acquire(&prov, nullptr, CRYPT_VERIFYCONTEXT), NTE_FAIL);
}

TEST_F(ContextTest, ContainerNameOver63BytesIsRefusedBeforeTheCard) {
  Insert(Reader(0));
  // Card tracing starts before the attempts, so any command they sent would show up in the trace
  // checked after the loop.
  sim_.enableTrace(Reader(0));
  HCRYPTPROV prov = 0;
  const std::string longName(64, 'n');
  for (const DWORD flags : {0u, CRYPT_NEWKEYSET, CRYPT_DELETEKEYSET, CRYPT_VERIFYCONTEXT}) {
    // A 64-byte name is refused with NTE_BAD_KEYSET_PARAM for each of the four flag values.
    EXPECT_EQ(Acquire(&prov, longName.c_str(), flags), NTE_BAD_KEYSET_PARAM);
  }
  EXPECT_TRUE(sim_.trace(Reader(0)).empty());
  // 63 bytes are fine, and kept whole.
  const std::string name(63, 'n');
  Script({"pin 1234"});
  // 63 bytes is the longest accepted name. PP_CONTAINER and the token's list both return all 63
  // bytes.
  ASSERT_EQ(Acquire(&prov, name.c_str(), CRYPT_NEWKEYSET), 0u);
  EXPECT_EQ(ContainerOf(prov), name);
  EXPECT_TRUE(KivCPReleaseContext(prov, 0));
  EXPECT_EQ(Containers(Reader(0)), std::vector<std::string>{name});
}

// A release with flags 1 fails with NTE_BAD_FLAGS but still frees the handle. After that, release
// and GetProvParam on it fail with NTE_BAD_UID, the same error as the invented handle 0x7777.
TEST_F(ContextTest, ReleaseChecksTheHandleAndItsFlags) {
  Insert(Reader(0), TokenSetup{.containers = {"A"}});
  HCRYPTPROV prov = 0;
  ASSERT_EQ(Acquire(&prov, "A", 0), 0u);
  // Clearing the error first means the NTE_BAD_FLAGS read next can only come from this release.
  velk_set_last_error(0);
  EXPECT_FALSE(KivCPReleaseContext(prov, 1));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_FLAGS);
  // Freed all the same: a second release is an unknown handle.
  EXPECT_FALSE(KivCPReleaseContext(prov, 0));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_UID);
  DWORD length = 0;
  EXPECT_FALSE(KivCPGetProvParam(prov, PP_NAME, nullptr, &length, 0));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_UID);
  EXPECT_FALSE(KivCPGetProvParam(0x7777, PP_NAME, nullptr, &length, 0));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_UID);
  const std::string log = Log();
  EXPECT_NE(log.find("KivCPReleaseContext-->begin"), std::string::npos);
  EXPECT_NE(log.find("KivCPReleaseContext-->end"), std::string::npos);
  EXPECT_NE(log.find("KivCPAcquireContext-->end][0x1]"), std::string::npos);
}

// Letting a token go closes its container, then its application, then the
// connection: on release and on a failed acquisition alike.
TEST_F(ContextTest, GivingUpATokenClosesContainerApplicationDevice) {
  Insert(Reader(0), TokenSetup{.containers = {"A"}});
  // Searches for each step in turn, starting from where the previous step was found, so a step
  // counts only if it comes after the earlier ones. A step that is not found is skipped without
  // moving the start. For example, with no container-close line the result is the last two steps.
  auto order = [](const std::string& log, std::size_t from) {
    std::vector<std::string> steps;
    for (const char* step : {"KivCspHelp_CloseContainer begin", "KivCspHelp_CloseApp begin",
                             "KivCspHelp_ReleaseDevHandle begin"}) {
      const std::size_t at = log.find(step, from);
      if (at == std::string::npos) continue;
      steps.push_back(step);
      from = at;
    }
    return steps;
  };
  HCRYPTPROV prov = 0;
  ASSERT_EQ(Acquire(&prov, "A", 0), 0u);
  // Searching from the current log size limits the check to lines written by the release.
  std::size_t mark = Log().size();
  ASSERT_TRUE(KivCPReleaseContext(prov, 0));
  EXPECT_EQ(order(Log(), mark),
            (std::vector<std::string>{"KivCspHelp_CloseContainer begin",
                                      "KivCspHelp_CloseApp begin",
                                      "KivCspHelp_ReleaseDevHandle begin"}));
  mark = Log().size();
  // A verify acquisition with an unknown name still closes the application and then the device,
  // and writes no container-close line.
  ASSERT_EQ(Acquire(&prov, "missing", CRYPT_VERIFYCONTEXT), NTE_NOT_FOUND);
  EXPECT_EQ(order(Log(), mark), (std::vector<std::string>{"KivCspHelp_CloseApp begin",
                                                          "KivCspHelp_ReleaseDevHandle begin"}));
}

}  // namespace
