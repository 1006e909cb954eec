// The card's security policy as one table: each guarded command is refused
// with 6982 without its condition, also when only other conditions hold,
// and carried out once its condition holds.
#include <functional>

#include "host_side.h"

namespace tokensim::test {
namespace {

// The three conditions a test can establish on a prepared card.
enum class Grant { deviceAuth, userPin, adminPin };

struct Prepared {
  Card card = Card::factory({});
  // Two-byte application ID, taken from the open answer in prepare().
  AppId app{};
  Bytes containerId;
};

// A token with VELK_APP (files made by the user), a file that only the
// user may write and a container; then a fresh session.
Prepared prepare() {
  // Each Prepared gets its own factory card, so rows never share state.
  Prepared p;
  EXPECT_TRUE(authenticateDevice(p.card));
  EXPECT_EQ(swOf(p.card.process(createApplication(appRecord(kApp, kAdminPin, 5, kUserPin, 5, 0x10)))),
            0x9000);
  const auto opened = dataOf(p.card.process(openApplication(kApp)));
  // The application ID sits at bytes 8 and 9 of the open answer. at() throws if the answer is
  // shorter.
  p.app = {opened.at(8), opened.at(9)};
  EXPECT_EQ(swOf(p.card.process(verifyPin(p.app, kUser, kUserPin, dataOf(p.card.process(genRandom(8)))))),
            0x9000);
  // Made while the user PIN holds, so the file exists for the write and delete rows.
  EXPECT_EQ(swOf(p.card.process(createFile(p.app, "userfile", 16, 0xFF, 0x10))), 0x9000);
  p.containerId = dataOf(p.card.process(createContainer(p.app, "c")));
  // The reset drops the PIN and the device authentication but keeps the application, file and
  // container, so every row starts from a fresh session.
  p.card.reset();
  return p;
}

// ASSERT inside this void helper only leaves apply(); the calling test goes on and then reports
// the command's status.
void apply(Prepared& p, Grant g) {
  switch (g) {
    case Grant::deviceAuth:
      ASSERT_TRUE(authenticateDevice(p.card));
      break;
    case Grant::userPin:
    case Grant::adminPin: {
      const bool user = g == Grant::userPin;
      // Each PIN verification uses its own new eight-byte challenge from the same card.
      const auto c = dataOf(p.card.process(genRandom(8)));
      ASSERT_EQ(swOf(p.card.process(verifyPin(p.app, user ? kUser : kAdmin, user ? kUserPin : kAdminPin, c))),
                0x9000);
      break;
    }
  }
}

struct PolicyRow {
  const char* command;
  std::vector<Grant> grantedBy;     // any one of these suffices
  std::vector<Grant> notGrantedBy;  // none of these, even all together
  // A function rather than fixed bytes, because some commands need the prepared application ID,
  // container ID or a challenge from that card.
  std::function<Bytes(Prepared&)> apdu;
};

TEST(SecurityPolicy, GuardedCommandsNeedTheirCondition) {
  const std::vector<PolicyRow> rows = {
      {"COS_SetLabel", {Grant::deviceAuth, Grant::userPin, Grant::adminPin}, {},
       [](Prepared&) { return setLabel("NEW LABEL"); }},
      {"COS_CreateApplication", {Grant::deviceAuth}, {Grant::userPin, Grant::adminPin},
       [](Prepared&) { return createApplication(appRecord("OTHER", "a", 3, "u", 3, 0xFF)); }},
      {"COS_DeleteApplication", {Grant::deviceAuth}, {Grant::userPin, Grant::adminPin},
       [](Prepared&) { return deleteApplication(kApp); }},
      {"COS_ChangeDevAuthKey", {Grant::deviceAuth}, {Grant::userPin, Grant::adminPin},
       [](Prepared& p) {
         // genRandom is processed here, before the command is sent, because row.apdu(p) is
         // evaluated as the argument to process().
         return changeDevKey(kDefaultDevKey, Key16{1, 2, 3}, dataOf(p.card.process(genRandom(8))));
       }},
      {"COS_CreateFile (rights 0x10)", {Grant::userPin}, {Grant::adminPin, Grant::deviceAuth},
       [](Prepared& p) { return createFile(p.app, "new", 16, 0xFF, 0xFF); }},
      {"COS_WriteFile (write rights 0x10)", {Grant::userPin}, {Grant::adminPin, Grant::deviceAuth},
       [](Prepared& p) { return writeFile(p.app, "userfile", 0, textBytes("data")); }},
      {"COS_DeleteFile (write rights 0x10)", {Grant::userPin}, {Grant::adminPin, Grant::deviceAuth},
       [](Prepared& p) { return deleteFile(p.app, "userfile"); }},
      {"COS_CreateContainer", {Grant::userPin}, {Grant::adminPin, Grant::deviceAuth},
       [](Prepared& p) { return createContainer(p.app, "new"); }},
      {"COS_DeleteContainer", {Grant::userPin}, {Grant::adminPin, Grant::deviceAuth},
       [](Prepared& p) { return deleteContainer(p.app, "c"); }},
      {"COS_ImportCertificate", {Grant::userPin}, {Grant::adminPin, Grant::deviceAuth},
       [](Prepared& p) { return importCertificate(cat({idBytes(p.app), p.containerId}), 1, Bytes(8, 1)); }},
  };
  // Each row is tried in up to three phases. Every phase starts from a new prepare(), so no grant
  // or change from an earlier phase carries over.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    {
      auto p = prepare();
      EXPECT_EQ(swOf(p.card.process(row.apdu(p))), 0x6982) << "fresh session";
    }
    // All non-granting conditions are applied together, to show that even their combination does
    // not stand in for the needed one.
    if (!row.notGrantedBy.empty()) {
      auto p = prepare();
      for (const auto g : row.notGrantedBy) apply(p, g);
      EXPECT_EQ(swOf(p.card.process(row.apdu(p))), 0x6982) << "other conditions only";
    }
    // Each granting condition is tried alone on its own card, which proves that any single one
    // suffices.
    for (const auto g : row.grantedBy) {
      SCOPED_TRACE(static_cast<int>(g));
      auto p = prepare();
      apply(p, g);
      EXPECT_EQ(swOf(p.card.process(row.apdu(p))), 0x9000);
    }
  }
}

// Reading and looking up need nothing.
TEST(SecurityPolicy, ReadingNeedsNoCondition) {
  auto p = prepare();
  // Container reference made of the application ID bytes followed by the container ID, as
  // closeContainer takes it.
  const Bytes ref4 = cat({idBytes(p.app), p.containerId});
  const Bytes open[] = {
      getDevInfo(),       genRandom(8),           enumApplication(),
      openApplication(kApp), getPinInfo(p.app, kUser), enumFile(p.app),
      getFileInfo(p.app, "userfile"), enumContainer(p.app), openContainer(p.app, "c"),
      getContainerInfo(p.app, "c"), closeContainer(ref4), clearSecureState(p.app),
  };
  for (const auto& apdu : open) {
    // Traces the first two command bytes, enough to tell the entries apart.
    SCOPED_TRACE(::testing::PrintToString(Bytes(apdu.begin(), apdu.begin() + 2)));
    EXPECT_EQ(swOf(p.card.process(apdu)), 0x9000);
  }
}

}  // namespace
}  // namespace tokensim::test
