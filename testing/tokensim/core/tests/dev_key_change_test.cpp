// The protected change of the device-authentication key: the new key's
// block under the old key with a MAC over the command, after device
// authentication.
#include <functional>

#include "host_side.h"

namespace tokensim::test {
namespace {

// The replacement device key. It must differ from kDefaultDevKey so that the two keyIs checks can
// tell the keys apart.
constexpr Key16 kNewKey = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                           0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

class DevKeyChange : public ::testing::Test {
 protected:
  // A fresh 8-byte challenge. changeDevKey builds the protected command around it.
  Bytes challenge() { return dataOf(card_.process(genRandom(8))); }
  std::uint16_t change(const Bytes& apdu) { return swOf(card_.process(apdu)); }
  // The key in force, found by authenticating (each failure costs a try).
  bool keyIs(std::span<const std::uint8_t> key) { return authenticateDevice(card_, key); }

  // Each test starts with a fresh card whose device key is kDefaultDevKey.
  Card card_ = Card::factory({});
};

TEST_F(DevKeyChange, RightFormReplacesTheKey) {
  // Authenticating first is a precondition, as NeedsDeviceAuthentication shows.
  ASSERT_TRUE(keyIs(kDefaultDevKey));
  const auto apdu = changeDevKey(kDefaultDevKey, kNewKey, challenge());
  // A 7-byte header and 36 bytes of data. A 35-byte command is refused below.
  ASSERT_EQ(apdu.size(), 7u + 36u);
  EXPECT_EQ(change(apdu), 0x9000);
  EXPECT_FALSE(keyIs(kDefaultDevKey));
  EXPECT_TRUE(keyIs(kNewKey));
  // The failed try with the old key followed by a success with the new one leaves the counter
  // reading 10 of 10.
  EXPECT_NE(card_.describe().find("10 of 10"), std::string::npos);
}

TEST_F(DevKeyChange, NeedsDeviceAuthentication) {
  // Without a prior authentication the change is refused, and the key stays as it was.
  EXPECT_EQ(change(changeDevKey(kDefaultDevKey, kNewKey, challenge())), 0x6982);
  EXPECT_TRUE(keyIs(kDefaultDevKey));
}

TEST_F(DevKeyChange, WrongMacCountsAsAWrongAuthentication) {
  const Key16 notTheKey{};
  ASSERT_TRUE(keyIs(kDefaultDevKey));
  // A MAC computed under the all-zero key is refused.
  EXPECT_EQ(change(changeDevKey(notTheKey, kNewKey, challenge())), 0x63C9);
  EXPECT_NE(card_.describe().find("not authenticated"), std::string::npos);
  EXPECT_EQ(change(changeDevKey(kDefaultDevKey, kNewKey, challenge())), 0x6982)
      << "the failed change ended the authentication";

  ASSERT_TRUE(keyIs(kDefaultDevKey));
  auto tampered = changeDevKey(kDefaultDevKey, kNewKey, challenge());
  // Byte 7 is the first data byte, so flipping it breaks the MAC.
  tampered[7] ^= 0x01;
  EXPECT_EQ(change(tampered), 0x63C9);
  EXPECT_TRUE(keyIs(kDefaultDevKey)) << "the key did not change";
}

TEST_F(DevKeyChange, RefusesWhatIsNotAProtectedKey) {
  const Bytes shortKey(kNewKey.begin(), kNewKey.end() - 1);
  const struct {
    const char* what;
    std::function<Bytes(const Bytes&)> build;
    std::uint16_t sw;
  } cases[] = {
      {"15-byte key under a right MAC",
       [&](const Bytes& c) { return protectedCommand(0x12, 0, kDefaultDevKey, {}, shortKey, c); }, 0x6A80},
      {"35 bytes", [](const Bytes&) { return ext3(0x84, 0x12, 0, 0, Bytes(35, 0)); }, 0x6700},
      {"P2 not 0", [](const Bytes&) { return ext3(0x84, 0x12, 0, 1, Bytes(36, 0)); }, 0x6A86},
      {"challenge used by another command",
       [&](const Bytes& c) {
         // DEVICE AUTH uses up the challenge first, so a change built on that same challenge is
         // refused.
         card_.process(devAuth(hostCryptogram(kDefaultDevKey, c)));
         return changeDevKey(kDefaultDevKey, kNewKey, c);
       },
       0x6985},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case authenticates first, so none of its refusals can come from missing
    // authentication.
    ASSERT_TRUE(keyIs(kDefaultDevKey));
    EXPECT_EQ(change(c.build(challenge())), c.sw);
  }
  // None of the refused commands replaced the key.
  EXPECT_TRUE(keyIs(kDefaultDevKey));
}

TEST_F(DevKeyChange, BlockedCounterRefusesTheChange) {
  ASSERT_TRUE(keyIs(kDefaultDevKey));
  const Key16 notTheKey{};
  // Ten wrong authentications, each after a fresh challenge, use up the counter.
  for (int i = 0; i < 10; ++i) {
    card_.process(genRandom(8));
    card_.process(devAuth(Bytes(16, 0)));
  }
  // Once the counter is blocked, the change is refused with the same word whether its MAC is right
  // or wrong.
  EXPECT_EQ(change(changeDevKey(kDefaultDevKey, kNewKey, challenge())), 0x6983);
  EXPECT_EQ(change(changeDevKey(notTheKey, kNewKey, challenge())), 0x6983);
}

}  // namespace
}  // namespace tokensim::test
