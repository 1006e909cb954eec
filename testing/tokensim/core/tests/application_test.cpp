// Applications: creation from the 80-byte record under device
// authentication, the name list, opening and deletion, and the room a card
// has for them.
#include "host_side.h"

namespace tokensim::test {
namespace {

// Each test gets a fresh factory card. sw returns only the status word, and data expects 9000 and
// returns the data part.
class Applications : public ::testing::Test {
 protected:
  std::uint16_t sw(const Bytes& apdu) { return swOf(card_.process(apdu)); }
  Bytes data(const Bytes& apdu) {
    const auto answer = card_.process(apdu);
    EXPECT_EQ(swOf(answer), 0x9000);
    return dataOf(answer);
  }
  std::uint16_t create(std::string_view name, std::uint32_t rights = 0x10) {
    // Both PINs get 10 tries; the rights default to 0x10.
    return sw(createApplication(appRecord(name, kAdminPin, 10, kUserPin, 10, rights)));
  }

  Card card_ = Card::factory({});
};

TEST_F(Applications, CreateNeedsDeviceAuthentication) {
  EXPECT_EQ(create(kApp), 0x6982);
  EXPECT_EQ(data(enumApplication()), nameList({}));
  ASSERT_TRUE(authenticateDevice(card_));
  EXPECT_EQ(create(kApp), 0x9000);
  EXPECT_EQ(data(enumApplication()), nameList({kApp}));
  EXPECT_EQ(data(enumApplication()).size(), 10u) << "eight characters and two NULs";
  // A name that is already on the card gets 6A89.
  EXPECT_EQ(create(kApp), 0x6A89) << "exists";
}

TEST_F(Applications, RecordFieldsAreChecked) {
  ASSERT_TRUE(authenticateDevice(card_));
  const struct {
    const char* what;
    Bytes record;
    std::uint16_t sw;
  } cases[] = {
      {"no name", appRecord("", "a", 3, "u", 3, 0x10), 0x6A86},
      {"no administrator PIN", appRecord("A", "", 3, "u", 3, 0x10), 0x6A86},
      {"no user PIN", appRecord("A", "a", 3, "", 3, 0x10), 0x6A86},
      {"zero tries", appRecord("A", "a", 0, "u", 3, 0x10), 0x6A86},
      {"17 tries", appRecord("A", "a", 3, "u", 17, 0x10), 0x6A86},
      {"79 bytes", Bytes(79, 'x'), 0x6700},
      {"81 bytes", Bytes(81, 'x'), 0x6700},
      {"16 tries and full-length fields",
       appRecord(std::string(32, 'N'), std::string(16, 'a'), 16, std::string(16, 'u'), 1, 0xFF),
       0x9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sw(createApplication(c.record)), c.sw);
  }
  // Only the full-length record was accepted, so its 32-character name is the only one listed.
  EXPECT_EQ(data(enumApplication()), nameList({std::string(32, 'N')}));
}

TEST_F(Applications, OpenAnswersRightsAndAppId) {
  ASSERT_TRUE(authenticateDevice(card_));
  ASSERT_EQ(create("FIRST", 0x10), 0x9000);
  ASSERT_EQ(create("SECOND", 0xFF), 0x9000);
  EXPECT_EQ(data(enumApplication()), nameList({"FIRST", "SECOND"}));

  const auto first = data(openApplication("FIRST"));
  const auto second = data(openApplication("SECOND"));
  // The open answer is 10 bytes: the rights as a little-endian 32-bit value first, and the
  // two-byte AppID at offsets 8 and 9.
  ASSERT_EQ(first.size(), 10u);
  ASSERT_EQ(second.size(), 10u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), le32(0x10));
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 4), le32(0xFF));
  const AppId a{first[8], first[9]};
  const AppId b{second[8], second[9]};
  EXPECT_NE(a, (AppId{0, 0})) << "00 00 names no application";
  EXPECT_NE(a, b);
  EXPECT_EQ(data(openApplication("FIRST")), first) << "opening again changes nothing";
  EXPECT_EQ(data(getPinInfo(b, kUser)), (Bytes{10, 10, 1})) << "the AppID names the application";

  const struct {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
  } refused[] = {
      {"no such application", openApplication("THIRD"), 0x6A8B},
      {"empty name", openApplication(""), 0x6A8A},
      {"33 characters", openApplication(std::string(33, 'N')), 0x6A8A},
      {"name with a NUL", ext4(0x80, 0x26, 0, 0, Bytes{'F', 0, 'X'}, 10), 0x6A8A},
      {"case matters", openApplication("first"), 0x6A8B},
      {"Le below 10", ext4(0x80, 0x26, 0, 0, textBytes("FIRST"), 9), 0x6700},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sw(c.apdu), c.sw);
  }
}

TEST_F(Applications, DeleteNeedsDeviceAuthenticationAndTakesEverything) {
  ASSERT_TRUE(authenticateDevice(card_));
  ASSERT_EQ(create(kApp, 0xFF), 0x9000);
  const auto opened = data(openApplication(kApp));
  const AppId app{opened[8], opened[9]};
  ASSERT_EQ(sw(createFile(app, "f", 100, 0xFF, 0xFF)), 0x9000);
  // reset drops the device authentication, so the deletes below run without it.
  card_.reset();

  EXPECT_EQ(sw(deleteApplication(kApp)), 0x6982);
  // The administrator PIN is verified against a fresh 8-byte challenge from GEN RANDOM.
  ASSERT_EQ(sw(verifyPin(app, kAdmin, kAdminPin, data(genRandom(8)))), 0x9000);
  EXPECT_EQ(sw(deleteApplication(kApp)), 0x6982) << "a PIN is not device authentication";
  EXPECT_EQ(data(enumApplication()), nameList({kApp}));

  ASSERT_TRUE(authenticateDevice(card_));
  EXPECT_EQ(sw(deleteApplication("OTHER")), 0x6A8B);
  EXPECT_EQ(sw(deleteApplication(kApp)), 0x9000);
  EXPECT_EQ(data(enumApplication()), nameList({}));
  EXPECT_EQ(sw(openApplication(kApp)), 0x6A8B);
  EXPECT_EQ(sw(getFileInfo(app, "f")), 0x6A88) << "its AppID names nothing now";
  EXPECT_EQ(sw(deleteApplication(kApp)), 0x6A8B);
  // Deleting the application also forgets its verified administrator PIN, as describe reports.
  EXPECT_NE(card_.describe().find("verified PINs: none"), std::string::npos);

  EXPECT_EQ(create(kApp), 0x9000) << "the name is free again";
  // The old AppID now names the recreated application, which is why enumFile answers 9000 with an
  // empty list.
  EXPECT_EQ(data(enumFile(app)), nameList({})) << "a new application starts empty";
}

TEST_F(Applications, NameListNeverOutgrowsTheHostBuffer) {
  ASSERT_TRUE(authenticateDevice(card_));
  int made = 0;
  for (; made < 100; ++made) {
    std::string name = std::to_string(made);
    name.resize(32, 'x');
    const auto result = create(name);
    if (result != 0x9000) {
      // The card refuses with 6A84 once one more name would push the list past the host's buffer.
      EXPECT_EQ(result, 0x6A84);
      break;
    }
  }
  const auto list = data(enumApplication());
  // Each name takes 32 characters plus a NUL, so 31 × 33 + 1 = 1024. A 32nd name would need 1057.
  EXPECT_EQ(made, 31) << "31 names of 32 characters and the final NUL fill 1024 bytes";
  EXPECT_EQ(list.size(), 1024u);
  // Even "a" would add two bytes, the character and its NUL, making 1026.
  EXPECT_EQ(create("a"), 0x6A84);
}

}  // namespace
}  // namespace tokensim::test
