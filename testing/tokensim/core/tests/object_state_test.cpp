// Applications, files, containers, key pairs and the verified PINs in the
// state file: a whole card survives save and load, files whose objects do
// not hang together are refused, and the summary names objects without
// their secrets.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>

#include "card_state.h"
#include "host_side.h"
#include "state_file.h"

namespace tokensim::test {
namespace {

// Tests run in their own temporary directory, and file() is the one state-file path that each save
// and loadState overwrites.
class ObjectState : public TempDirTest {
 protected:
  std::filesystem::path file() const { return dir_ / "card.token"; }

  // A card with a key pair in each slot of one container, written as a
  // state file and loaded.
  std::optional<Card> loadState(const CardState& state, std::string* error = nullptr) {
    // The encoded state is written with truncation, so a shorter state never keeps the tail of an
    // earlier, longer one.
    const auto bytes = encodeState(state);
    {
      std::ofstream out(file(), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    return Card::load(file(), error);
  }

  // One application with admin PIN limit 5 and 5 tries left, user PIN limit 5 and 4 tries left,
  // and one container holding RSA keys in both slots. Its key bytes are readable text so that
  // DescribeNamesObjectsButNoSecrets can search the summary for them.
  static CardState withApplication() {
    CardState s;
    s.persistent.serial = "S";
    s.persistent.devKey = kDefaultDevKey;
    Application app;
    app.id = 0x0001;
    app.name = "APP";
    app.admin = {pinKey(kAdminPin), 5, 5, true};
    app.user = {pinKey(kUserPin), 5, 4, false};
    ContainerState c;
    c.id = 0x0003;
    c.name = "keys";
    c.signKey = KeyPair{KeyAlgorithm::rsa, 2048, textBytes("PRIVATE-SIGNING-KEY-MATERIAL")};
    c.exchangeKey = KeyPair{KeyAlgorithm::rsa, 1024, textBytes("PRIVATE-EXCHANGE-KEY-MATERIAL")};
    app.containers.push_back(c);
    s.persistent.applications.push_back(app);
    return s;
  }
};

TEST_F(ObjectState, WholeCardSurvivesSaveAndLoad) {
  auto card = Card::factory({});
  ASSERT_TRUE(authenticateDevice(card));
  // The second application exists so that the enumeration compared after load lists more than one
  // entry.
  ASSERT_EQ(swOf(card.process(createApplication(appRecord(kApp, kAdminPin, 5, kUserPin, 3, 0x10)))), 0x9000);
  ASSERT_EQ(swOf(card.process(createApplication(appRecord("SECOND", "a", 2, "u", 2, 0xFF)))), 0x9000);
  const auto opened = dataOf(card.process(openApplication(kApp)));
  const AppId app{opened[8], opened[9]};
  auto verify = [&](std::uint8_t type, std::string_view pin) {
    return swOf(card.process(verifyPin(app, type, pin, dataOf(card.process(genRandom(8))))));
  };
  // A wrong admin PIN costs a try: 5 allowed leaves 4, reported in the status word as 0x63C4.
  ASSERT_EQ(verify(kAdmin, "wrong"), 0x63C4);
  ASSERT_EQ(verify(kUser, kUserPin), 0x9000);
  ASSERT_EQ(swOf(card.process(changePin(app, kUser, kUserPin, "changed", dataOf(card.process(genRandom(8)))))),
            0x9000);
  const Bytes content(20000, 0x42);
  ASSERT_EQ(swOf(card.process(createFile(app, "tokendb", 20000, 0xFF, 0x10))), 0x9000);
  // 20000 bytes are written in two pieces of 12000 and 8000, so the whole file, not just its first
  // write, has to be saved.
  ASSERT_EQ(swOf(card.process(writeFile(app, "tokendb", 0, Bytes(content.begin(), content.begin() + 12000)))), 0x9000);
  ASSERT_EQ(swOf(card.process(writeFile(app, "tokendb", 12000, Bytes(content.begin() + 12000, content.end())))), 0x9000);
  const auto id = dataOf(card.process(createContainer(app, "c")));
  const Bytes ref4 = cat({idBytes(app), id});
  ASSERT_EQ(swOf(card.process(importCertificate(ref4, 1, Bytes(700, 0x30)))), 0x9000);
  const auto info = card.process(getDevInfo());
  const auto described = card.describe();
  ASSERT_TRUE(card.save(file()));

  std::string error;
  auto loaded = Card::load(file(), &error);
  ASSERT_TRUE(loaded) << error;
  EXPECT_EQ(loaded->describe(), described);
  // The device info reply includes free space, so equal replies mean the loaded card counts used
  // space the same way.
  EXPECT_EQ(loaded->process(getDevInfo()), info) << "free space included";
  EXPECT_EQ(loaded->process(enumApplication()), card.process(enumApplication()));
  // Each reply is limit, tries left and a flag. The admin PIN shows 5, 4 after the wrong try. The
  // user PIN, created with 3 tries and then changed, shows 3, 3 and a flag of 0.
  EXPECT_EQ(dataOf(loaded->process(getPinInfo(app, kAdmin))), (Bytes{5, 4, 1}));
  EXPECT_EQ(dataOf(loaded->process(getPinInfo(app, kUser))), (Bytes{3, 3, 0}));
  // 16382 bytes read from offset 0 reach past the 12000-byte first write into the second.
  EXPECT_EQ(dataOf(loaded->process(readFile(app, "tokendb", 0, 16382))),
            Bytes(content.begin(), content.begin() + 16382));
  EXPECT_EQ(dataOf(loaded->process(getFileInfo(app, "tokendb"))), cat({le32(20000), le32(0xFF), le32(0x10)}));
  EXPECT_EQ(dataOf(loaded->process(exportCertificate(ref4, 1))), cat({le32(700), Bytes(700, 0x30)}));
  // The user PIN verified before the save is still verified after the load, so creating a
  // container, which needs it, succeeds.
  EXPECT_EQ(swOf(loaded->process(createContainer(app, "d"))), 0x9000) << "the verified user PIN is kept";

  loaded->reset();
  // A reset clears verified PINs, and 0x6982 refuses the creation. Verifying with "changed" then
  // succeeds, showing that the changed PIN was saved.
  EXPECT_EQ(swOf(loaded->process(createContainer(app, "e"))), 0x6982) << "until a reset";
  EXPECT_EQ(swOf(loaded->process(verifyPin(app, kUser, "changed", dataOf(loaded->process(genRandom(8)))))),
            0x9000);
}

TEST_F(ObjectState, ContainerInfoGivesTypeAndBitLengths) {
  auto state = withApplication();
  std::string error;
  auto card = loadState(state, &error);
  ASSERT_TRUE(card) << error;
  const AppId app{0x00, 0x01};
  // The first byte is the key type, 1 with RSA keys, followed by the signing and exchange bit
  // lengths, 2048 as 0x0800 and 1024 as 0x0400.
  EXPECT_EQ(dataOf(card->process(getContainerInfo(app, "keys"))),
            (Bytes{1, 0, 0, 0x08, 0x00, 0, 0, 0x04, 0x00, 0, 0}));

  auto& c = state.persistent.applications[0].containers[0];
  c.signKey = KeyPair{KeyAlgorithm::sm2, 256, Bytes(32, 7)};
  c.exchangeKey.reset();
  card = loadState(state, &error);
  ASSERT_TRUE(card) << error;
  // With an SM2 signing key the type is 2 and 256 appears as 0x0100; the empty exchange slot
  // reports zeros.
  EXPECT_EQ(dataOf(card->process(getContainerInfo(app, "keys"))),
            (Bytes{2, 0, 0, 0x01, 0x00, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ObjectState, ObjectsThatDoNotHangTogetherAreRefused) {
  const struct {
    const char* what;
    std::function<void(CardState&)> spoil;
  } cases[] = {
      {"AppID 0000", [](CardState& s) { s.persistent.applications[0].id = 0; }},
      {"two applications with one AppID",
       [](CardState& s) {
         auto copy = s.persistent.applications[0];
         copy.name = "OTHER";
         s.persistent.applications.push_back(copy);
       }},
      {"two applications with one name",
       [](CardState& s) {
         auto copy = s.persistent.applications[0];
         copy.id = 9;
         s.persistent.applications.push_back(copy);
       }},
      {"more tries left than allowed", [](CardState& s) { s.persistent.applications[0].user.triesLeft = 6; }},
      {"17 tries", [](CardState& s) { s.persistent.applications[0].admin.maxTries = 17; }},
      {"ContainerID 0000", [](CardState& s) { s.persistent.applications[0].containers[0].id = 0; }},
      {"file without a name", [](CardState& s) { s.persistent.applications[0].files.push_back({}); }},
      {"more data than the card holds",
       [](CardState& s) {
         // Three files of 0xFFFF bytes each, 196605 bytes together, exceed what the loader
         // accepts.
         for (int i = 0; i < 3; ++i) {
           FileState f;
           f.name = "f" + std::to_string(i);
           f.createdSize = 0xFFFF;
           s.persistent.applications[0].files.push_back(f);
         }
       }},
      {"verified PIN of a missing application", [](CardState& s) { s.session.verified[0x0042] = 0x10; }},
      {"verified account that is no PIN", [](CardState& s) { s.session.verified[0x0001] = 0x02; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = withApplication();
    c.spoil(state);
    std::string error;
    EXPECT_FALSE(loadState(state, &error));
    // A refusal must also explain itself through the error text.
    EXPECT_FALSE(error.empty());
  }
  std::string error;
  // The unspoiled state still loads, so each failure above comes from its spoil.
  EXPECT_TRUE(loadState(withApplication(), &error)) << error;
}

TEST_F(ObjectState, DescribeNamesObjectsButNoSecrets) {
  constexpr std::string_view kSecretAdmin = "SECRET-ADMIN-PIN";
  constexpr std::string_view kSecretUser = "SECRET-USER-PIN";
  auto state = withApplication();
  std::string error;
  auto card = loadState(state, &error);
  ASSERT_TRUE(card) << error;
  ASSERT_TRUE(authenticateDevice(*card));
  ASSERT_EQ(swOf(card->process(createApplication(appRecord("SHOWN", kSecretAdmin, 4, kSecretUser, 4, 0xFF)))),
            0x9000);
  const auto opened = dataOf(card->process(openApplication("SHOWN")));
  const AppId shown{opened[8], opened[9]};
  ASSERT_EQ(swOf(card->process(createFile(shown, "notes", 64, 0x10, 0x01))), 0x9000);
  ASSERT_EQ(swOf(card->process(verifyPin(shown, kAdmin, kSecretAdmin, dataOf(card->process(genRandom(8)))))),
            0x9000);
  ASSERT_EQ(swOf(card->process(writeFile(shown, "notes", 0, textBytes("FILE-CONTENT-TEXT")))), 0x9000);
  ASSERT_EQ(swOf(card->process(verifyPin(shown, kUser, kSecretUser, dataOf(card->process(genRandom(8)))))),
            0x9000);

  const std::string text = card->describe();
  for (const auto* expected : {"application SHOWN", "file notes: 64 bytes, read rights 0x10, write rights 0x01",
                               "container keys", "signing key RSA 2048 bits", "exchange key RSA 1024 bits",
                               "user PIN: 4 of 4 tries left, default", "verified PINs: SHOWN administrator, SHOWN user",
                               "device authenticated"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }

  auto hex = [](std::span<const std::uint8_t> b) {
    std::string out;
    for (const auto x : b) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += kHex[x >> 4];
      out += kHex[x & 0xF];
    }
    return out;
  };
  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Plain secrets are searched for verbatim: PINs, the text key material of withApplication and
  // the file content.
  for (const auto secret : {kSecretAdmin, kSecretUser, kUserPin, kAdminPin,
                            std::string_view("PRIVATE-SIGNING-KEY"), std::string_view("PRIVATE-EXCHANGE"),
                            std::string_view("FILE-CONTENT")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // For each derived PIN key, neither its first 4 bytes as hex nor its first 6 raw bytes may
  // appear. The hex search runs on the upper-cased summary, so lower-case hex would also be
  // caught.
  for (const auto& key : {pinKey(kSecretAdmin), pinKey(kSecretUser), pinKey(kUserPin), pinKey(kAdminPin)}) {
    EXPECT_EQ(upper.find(hex(key).substr(0, 8)), std::string::npos);
    EXPECT_EQ(text.find(std::string(key.begin(), key.begin() + 6)), std::string::npos);
  }
}

}  // namespace
}  // namespace tokensim::test
