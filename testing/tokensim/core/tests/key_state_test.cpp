// Key pairs and agreements in progress travel with the state file; the
// summary names key types and lengths only; malformed key records and
// agreement records are refused on load.
#include <fstream>
#include <functional>

#include "agreement_state.h"
#include "card_state.h"
#include "key_host.h"
#include "state_file.h"

namespace tokensim::test {
namespace {

class KeyState : public KeyTest {
 protected:
  void SetUp() override {
    KeyTest::SetUp();
    // mkdtemp overwrites the trailing X's in place. That is why the template is a mutable string
    // whose buffer is passed in, and a null return stops the test before dir_ is ever used.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tokensim-keys-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps teardown from throwing if the directory is already gone or
    // only partly removable.
    std::filesystem::remove_all(dir_, ec);
  }
  // Saves card_ to a state file and loads it back into card_, so every later command in the test
  // runs against the reloaded card. A failed save or load aborts the test with the loader's
  // message.
  void reload() {
    const auto file = dir_ / "card.token";
    ASSERT_TRUE(card_.save(file));
    std::string error;
    auto loaded = Card::load(file, &error);
    ASSERT_TRUE(loaded) << error;
    card_ = std::move(*loaded);
  }
  // Encodes a hand-built CardState and puts it through Card::load. This lets the loader's checks
  // meet states that no command sequence would produce; error receives the reason for a refusal.
  std::optional<Card> loadState(const CardState& state, std::string* error) {
    const auto bytes = encodeState(state);
    const auto file = dir_ / "made.token";
    {
      // The stream lives in its own block so it is closed, and its bytes flushed, before
      // Card::load opens the file.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    return Card::load(file, error);
  }

  std::filesystem::path dir_;
};

TEST_F(KeyState, KeysAndAgreementsSurviveSaveAndLoad) {
  const auto rsaPub = data(genRsaKeyPair(ref4_, 1024));
  const Bytes sm2 = container("sm2");
  const auto signXy = data(genEccKeyPair(sm2));
  const auto exchangeXy = data(genEccKeyPairEx(sm2, kExchange));
  const auto first = data(agreementData(sm2, kSm4Ecb));
  // Taken before the reload so that the summary afterwards can be compared with it whole.
  const std::string before = card_.describe();
  EXPECT_NE(before.find("signing key RSA 1024 bits, exchange key none"), std::string::npos)
      << before;
  EXPECT_NE(before.find("signing key SM2 256 bits, exchange key SM2 256 bits"), std::string::npos)
      << before;
  EXPECT_NE(before.find("key agreements waiting for their key: 1"), std::string::npos) << before;

  reload();
  EXPECT_EQ(card_.describe(), before);
  // An exported public key is a 4-byte big-endian bit length followed by the key bytes, here 1024
  // for RSA and 256 for SM2.
  EXPECT_EQ(data(exportPublicKey(ref4_, true)), cat({be32(1024), rsaPub}));
  EXPECT_EQ(data(exportPublicKey(sm2, false)), cat({be32(256), exchangeXy}));
  const Bytes message = textBytes("after the reload");
  // 1024 bits give a 128-byte modulus, and the 4 bytes after it are passed as the second
  // component.
  const auto rsaKey = rsaPublicKey(slice(rsaPub, 0, 128), slice(rsaPub, 128, 4));
  EXPECT_TRUE(verifySha256Pkcs1(rsaKey.get(), message,
                                data(rsaSignData(ref4_, sha256DigestInfo(message)))));
  const Bytes digest = opensslDigest(EVP_sm3(), message);
  const auto sm2Key = sm2PublicKey(slice(signXy, 0, 32), slice(signXy, 32, 32));
  // A signature that verifies after the reload shows that the private key came along; it is the 64
  // bytes after a 4-byte prefix.
  EXPECT_TRUE(sm2VerifyDigest(sm2Key.get(), digest, slice(data(eccSignData(sm2, digest)), 4, 64)));

  // The sponsor's temporary key came along: the host finishes the exchange.
  const auto host = sm2Generate();
  const auto hostTemp = sm2Generate();
  const Bytes cardX = slice(exchangeXy, 0, 32), cardY = slice(exchangeXy, 32, 32);
  // The first agreement reply holds the card's temporary point after a 4-byte prefix: x at offset
  // 4 and y at offset 36, 32 bytes each. The 16 asks for a 16-byte key, the size SM4 uses.
  const Bytes hostKey = hostExchangeKey(
      host.d, hostTemp.d, cardX, cardY, slice(first, 4, 32), slice(first, 36, 32),
      referenceZ(cardX, cardY, textBytes("A")), referenceZ(host.x, host.y, textBytes("B")), 16);
  const auto third = data(agreementKeyCommand(0x86, sm2, kSm4Ecb, host.epub(), hostTemp.epub(),
                                              textBytes("B"), textBytes("A")));
  // The two reply bytes at offset 2, appended to the container reference, address the derived key,
  // which must equal the one the host computed.
  expectCardKey(cat({sm2, slice(third, 2, 2)}), hostKey);
  // Finishing the agreement removed it, so the summary no longer carries the waiting line at all.
  EXPECT_EQ(card_.describe().find("key agreements waiting"), std::string::npos);
}

TEST_F(KeyState, MalformedKeyAndAgreementRecordsAreRefused) {
  CardState base;
  base.persistent.serial = "S";
  base.persistent.devKey = kDefaultDevKey;
  Application app;
  app.id = 1;
  app.name = "APP";
  app.admin = {pinKey(kAdminPin), 5, 5, true};
  app.user = {pinKey(kUserPin), 5, 5, true};
  ContainerState c;
  c.id = 2;
  c.name = "c";
  c.signKey = KeyPair{KeyAlgorithm::sm2, 256, Bytes(32, 7)};
  app.containers.push_back(c);
  base.persistent.applications.push_back(app);
  PendingAgreement pending;
  pending.appId = 1;
  pending.containerId = 2;
  pending.tempKey.fill(9);
  base.session.agreements.push_back(pending);
  std::string error;
  // The unspoiled base has to load, so each refusal below is owed to its one change alone.
  ASSERT_TRUE(loadState(base, &error)) << error;

  const struct {
    const char* what;
    std::function<void(CardState&)> spoil;
  } cases[] = {
      {"SM2 scalar of 31 bytes",
       [](CardState& s) {
         // A valid SM2 private scalar here is 32 bytes.
         s.persistent.applications[0].containers[0].signKey->privateKey.resize(31);
       }},
      {"SM2 key of 384 bits",
       [](CardState& s) { s.persistent.applications[0].containers[0].signKey->bits = 384; }},
      {"RSA key of 512 bits",
       [](CardState& s) {
         s.persistent.applications[0].containers[0].signKey =
             KeyPair{KeyAlgorithm::rsa, 512, Bytes(300, 1)};
       }},
      {"keys of two algorithms in one container",
       [](CardState& s) {
         // The signing slot already holds SM2, so an RSA exchange key puts two algorithms in one
         // container.
         s.persistent.applications[0].containers[0].exchangeKey =
             KeyPair{KeyAlgorithm::rsa, 1024, Bytes(600, 1)};
       }},
      {"two agreements of one container",
       [](CardState& s) { s.session.agreements.push_back(s.session.agreements[0]); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case spoils a fresh copy, so the changes never pile up.
    CardState spoiled = base;
    c.spoil(spoiled);
    EXPECT_FALSE(loadState(spoiled, &error));
  }
}

// For the deletion of containers and applications.
TEST(PendingAgreements, DropByContainerOrApplication) {
  SessionState s;
  // Application 1 gets containers 2 and 3, and application 2 reuses container id 2.
  for (const auto& [app, container] : {std::pair{1, 2}, {1, 3}, {2, 2}}) {
    PendingAgreement a;
    a.appId = static_cast<std::uint16_t>(app);
    a.containerId = static_cast<std::uint16_t>(container);
    s.agreements.push_back(a);
  }
  const auto left = [&] {
    std::vector<std::pair<int, int>> out;
    for (const auto& a : s.agreements) out.emplace_back(a.appId, a.containerId);
    return out;
  };
  // Only the pair (1, 2) goes; (2, 2) shares the container id but not the application, and the
  // survivors keep their order.
  dropAgreements(s, 1, 2);
  EXPECT_EQ(left(), (std::vector<std::pair<int, int>>{{1, 3}, {2, 2}}));
  // Without a container id, every agreement of application 2 is dropped.
  dropAgreements(s, 2);
  EXPECT_EQ(left(), (std::vector<std::pair<int, int>>{{1, 3}}));
}

}  // namespace
}  // namespace tokensim::test
