// Device information, label, random numbers, device authentication and the
// summary that `tokensim show` prints.
#include <algorithm>
#include <cctype>
#include <set>

#include "test_support.h"

namespace tokensim::test {
namespace {

// Reads four bytes starting at `at` as a little-endian value, the way the record stores its
// numbers. For example, bytes 00 04 00 00 give 0x400. The caller must keep at + 3 inside b.
std::uint32_t u32le(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

// Copies `size` bytes from `at` and cuts them at the first NUL. A field with no NUL, such as a
// full 32-character serial, comes back whole, because find gives npos and substr then keeps
// everything.
std::string textField(const Bytes& b, std::size_t at, std::size_t size) {
  std::string s(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(at + size));
  return s.substr(0, s.find('\0'));
}

// The record as the host sees it: the answer without its two leading bytes.
Bytes devInfoRecord(Card& card) {
  const auto answer = card.process(getDevInfo());
  EXPECT_EQ(swOf(answer), 0x9000);
  const auto data = dataOf(answer);
  // The answer holds 296 bytes: a 2-byte prefix, then the 294-byte record.
  EXPECT_EQ(data.size(), 2u + 294u);
  // Guards the indexing below when an error answer carries no data; the EXPECTs above have already
  // reported the failure.
  if (data.size() < 2) return {};
  EXPECT_EQ(data[0], 0x01);
  // Read big-endian, 0x01 0x26 is 256 + 38 = 294, the record size.
  EXPECT_EQ(data[1], 0x26) << "leading bytes: the record length";
  return Bytes(data.begin() + 2, data.end());
}

TEST(DeviceInfo, FieldsSitWhereTheHostReadsThem) {
  FactorySettings settings;
  settings.serial = "TSIM-SERIAL-0042";
  settings.label = "MY LABEL";
  auto card = Card::factory(settings);
  const auto r = devInfoRecord(card);
  ASSERT_EQ(r.size(), 294u);

  // Two version bytes lead the record. The text fields follow at offsets 2, 66, 130 and 162, with
  // widths 64, 64, 32 and 32.
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(r[1], 0);
  EXPECT_EQ(textField(r, 2, 64), "Velk tokensim");
  EXPECT_FALSE(textField(r, 66, 64).empty()) << "issuer";
  EXPECT_EQ(textField(r, 130, 32), "MY LABEL");
  EXPECT_EQ(textField(r, 162, 32), "TSIM-SERIAL-0042");
  EXPECT_EQ((Bytes{r[194], r[195], r[196], r[197]}), (Bytes{1, 0, 1, 0})) << "HW, firmware";
  // From offset 198 on, the record holds little-endian 32-bit words, each four bytes after the
  // last, up to offset 226.
  const std::uint32_t sym = u32le(r, 198);
  EXPECT_EQ(sym & 0x400u, 0x400u) << "SM4";
  EXPECT_EQ(sym & 0x100u, 0u) << "no SM1 unless asked";
  EXPECT_EQ(u32le(r, 202), 0x00010000u | 0x00020100u | 0x00020200u | 0x00020400u) << "RSA, SM2";
  EXPECT_EQ(u32le(r, 206), 0x7u) << "SM3, SHA-1, SHA-256";
  EXPECT_EQ(u32le(r, 210), 0x00000401u) << "device authentication with SGD_SM4_ECB";
  EXPECT_GT(u32le(r, 214), 0u);
  // The word at 218 must not exceed the word at 214.
  EXPECT_LE(u32le(r, 218), u32le(r, 214)) << "free space within total";
  EXPECT_EQ(u32le(r, 222), 2048u);
  EXPECT_EQ(u32le(r, 226), 4096u);
  // The last 64 bytes, 230 to 293, must all be zero.
  EXPECT_TRUE(std::all_of(r.begin() + 230, r.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(DeviceInfo, Sm1StandInIsAnnouncedOnlyWhenAsked) {
  FactorySettings settings;
  settings.sm1StandIn = true;
  auto card = Card::factory(settings);
  const auto r = devInfoRecord(card);
  ASSERT_EQ(r.size(), 294u);
  // Asking for SM1 adds bit 0x100 without dropping the SM4 bit.
  EXPECT_EQ(u32le(r, 198) & 0x100u, 0x100u);
  EXPECT_EQ(u32le(r, 198) & 0x400u, 0x400u);
}

TEST(DeviceInfo, LongSerialFillsItsFieldWithoutSpilling) {
  FactorySettings settings;
  settings.serial = std::string(40, '7');
  auto card = Card::factory(settings);
  const auto r = devInfoRecord(card);
  ASSERT_EQ(r.size(), 294u);
  // The 40-character serial is cut to the 32-byte field width.
  EXPECT_EQ(std::string(r.begin() + 162, r.begin() + 194), std::string(32, '7'));
  // Byte 194 is still 1, so the eight extra characters did not run into the next field.
  EXPECT_EQ(r[194], 1) << "HWVersion untouched";
}

TEST(DeviceInfo, RefusesOtherP1P2) {
  auto card = Card::factory({});
  // Device info sent with P1 01 draws only the bare status word 6A 86.
  EXPECT_EQ(card.process(ext2(0x80, 0x04, 0x01, 0x00, 0)), (Bytes{0x6A, 0x86}));
}

TEST(SetLabel, StoresUpTo32Bytes) {
  const std::string label32(32, 'L');
  const struct {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
    std::string labelAfter;
  } cases[] = {
      {"32 bytes", setLabel(label32), 0x9000, label32},
      {"33 bytes", setLabel(std::string(33, 'M')), 0x6700, "TOKENSIM"},
      {"empty", setLabel(""), 0x9000, ""},
      {"P1 P2 not zero", ext3(0x80, 0x02, 0x00, 0x01, textBytes("Z")), 0x6A86, "TOKENSIM"},
  };
  // Each row names the label that the device-info record must carry afterwards. The refused rows
  // keep the factory default TOKENSIM.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a fresh, authenticated card, so one row's label never carries into the next.
    auto card = Card::factory({});
    ASSERT_TRUE(authenticateDevice(card));
    EXPECT_EQ(swOf(card.process(c.apdu)), c.sw);
    const auto r = devInfoRecord(card);
    ASSERT_EQ(r.size(), 294u);
    EXPECT_EQ(textField(r, 130, 32), c.labelAfter);
  }
}

TEST(GenRandom, GivesLeBytesAndRefusesLeZero) {
  auto card = Card::factory({});
  std::set<Bytes> seen;
  // The lengths run from a single byte up to 4096.
  for (const std::uint16_t n : {1, 8, 16, 300, 4096}) {
    const auto answer = card.process(genRandom(n));
    ASSERT_EQ(swOf(answer), 0x9000);
    EXPECT_EQ(dataOf(answer).size(), n);
    // Answers of 8 bytes or more must all differ. The 1-byte answer is left out because short
    // answers can match by chance.
    if (n >= 8) {
      EXPECT_TRUE(seen.insert(dataOf(answer)).second);
    }
  }
  // An Le of zero is refused with 67 00 rather than answered.
  EXPECT_EQ(card.process(genRandom(0)), (Bytes{0x67, 0x00}));
  // P2 01 on the random command is refused with 6A 86.
  EXPECT_EQ(card.process(ext2(0x80, 0x50, 0x00, 0x01, 8)), (Bytes{0x6A, 0x86}));
}

class DevAuth : public ::testing::Test {
 protected:
  // Whatever random the card last gave is what the cryptogram below must answer.
  Bytes challenge(std::uint16_t n = 8) { return dataOf(card_.process(genRandom(n))); }
  std::uint16_t authenticate(const Bytes& cryptogram) { return swOf(card_.process(devAuth(cryptogram))); }
  std::uint16_t rightAnswer(std::uint16_t n = 8) {
    return authenticate(hostCryptogram(kDefaultDevKey, challenge(n)));
  }
  std::uint16_t wrongAnswer() {
    auto c = challenge();
    // Flipping the lowest bit of the first challenge byte makes the host answer a different
    // challenge. The card therefore sees a wrong cryptogram while its own challenge is still used.
    c[0] ^= 1;
    return authenticate(hostCryptogram(kDefaultDevKey, c));
  }
  // Every test starts from a factory card with default settings, which is why kDefaultDevKey fits.
  Card card_ = Card::factory({});
};

TEST_F(DevAuth, RightCryptogramAuthenticates) {
  EXPECT_EQ(rightAnswer(8), 0x9000);
  EXPECT_NE(card_.describe().find("device authenticated"), std::string::npos);
  EXPECT_EQ(rightAnswer(16), 0x9000) << "a 16-byte challenge fills the block";
}

TEST_F(DevAuth, WrongCryptogramCountsDownAndRightOneRestoresTheCounter) {
  // The low nibble of 63 Cx counts the attempts left: 9 after the first wrong cryptogram, 8 after
  // the second.
  EXPECT_EQ(wrongAnswer(), 0x63C9);
  EXPECT_EQ(wrongAnswer(), 0x63C8);
  EXPECT_NE(card_.describe().find("not authenticated"), std::string::npos);
  // A right cryptogram restores the counter, so the next wrong one reports 9 again.
  EXPECT_EQ(rightAnswer(), 0x9000);
  EXPECT_EQ(wrongAnswer(), 0x63C9);
  EXPECT_NE(card_.describe().find("not authenticated"), std::string::npos)
      << "a wrong attempt ends an earlier authentication";
}

TEST_F(DevAuth, BlocksAfterTenWrongAttempts) {
  // Nine wrong attempts give 63C9 down to 63C1, and the tenth gives 63C0.
  for (std::uint16_t left = 9; left > 0; --left) ASSERT_EQ(wrongAnswer(), 0x63C0 | left);
  EXPECT_EQ(wrongAnswer(), 0x63C0);
  // Once the card is blocked, even a correct cryptogram is refused with 69 83.
  EXPECT_EQ(rightAnswer(), 0x6983);
  EXPECT_EQ(wrongAnswer(), 0x6983);
  EXPECT_NE(card_.describe().find("blocked"), std::string::npos);
}

TEST_F(DevAuth, ChallengeServesOneAttemptOnly) {
  const auto cryptogram = hostCryptogram(kDefaultDevKey, challenge());
  EXPECT_EQ(authenticate(cryptogram), 0x9000);
  // Replaying the same cryptogram finds no challenge left and gets 69 85.
  EXPECT_EQ(authenticate(cryptogram), 0x6985);

  auto c = challenge();
  // An 8-byte cryptogram fails the length check with 67 00, and the challenge is still spent.
  EXPECT_EQ(authenticate(Bytes(8, 0)), 0x6700) << "wrong length uses the challenge up too";
  EXPECT_EQ(authenticate(hostCryptogram(kDefaultDevKey, c)), 0x6985);
}

TEST_F(DevAuth, OnlyTheLatestShortRandomIsAChallenge) {
  const auto first = challenge();
  challenge();
  // The second random replaced the first, so the answer to the first is wrong and costs one
  // attempt.
  EXPECT_EQ(authenticate(hostCryptogram(kDefaultDevKey, first)), 0x63C9);

  challenge(32);
  // After a 32-byte random there is no challenge, so even a well-formed cryptogram gets 69 85.
  EXPECT_EQ(authenticate(hostCryptogram(kDefaultDevKey, Bytes(16, 0))), 0x6985)
      << "32 random bytes leave no challenge";
  EXPECT_EQ(authenticate(Bytes(16, 0)), 0x6985) << "nothing to answer to";
}

TEST_F(DevAuth, OtherDeviceKeyIsUsed) {
  FactorySettings settings;
  settings.devKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                     0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  // This replaces the fixture's card, so the attempt counter starts over under the new key.
  card_ = Card::factory(settings);
  EXPECT_EQ(rightAnswer(), 0x63C9) << "the default key no longer fits";
  EXPECT_EQ(authenticate(hostCryptogram(settings.devKey, challenge())), 0x9000);
}

TEST(Describe, ShowsTheCardButNeverTheDeviceKey) {
  // The test runs twice, once with the default key and once with another, so the check does not
  // hinge on one key value.
  for (const auto& key : {kDefaultDevKey, std::array<std::uint8_t, 16>{
                                              0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x23, 0x45, 0x67,
                                              0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98}}) {
    FactorySettings settings;
    settings.serial = "SERIAL-FOR-SHOW";
    settings.label = "LABEL-FOR-SHOW";
    settings.devKey = key;
    auto card = Card::factory(settings);
    // A random request runs before describe, so the card has a challenge in its state.
    card.process(genRandom(8));
    const std::string text = card.describe();
    EXPECT_NE(text.find("SERIAL-FOR-SHOW"), std::string::npos);
    EXPECT_NE(text.find("LABEL-FOR-SHOW"), std::string::npos);

    // The key is searched for in three forms: its raw bytes, its first 8 raw bytes, and lowercase
    // hex.
    std::string raw(key.begin(), key.end());
    std::string hex;
    for (const auto b : key) {
      static constexpr char kHex[] = "0123456789abcdef";
      hex += kHex[b >> 4];
      hex += kHex[b & 0xF];
    }
    std::string upperText = text;
    // The text is lowercased so that the lowercase hex search catches hex written in either case.
    std::transform(upperText.begin(), upperText.end(), upperText.begin(), ::tolower);
    EXPECT_EQ(text.find(raw), std::string::npos);
    EXPECT_EQ(upperText.find(hex), std::string::npos);
    EXPECT_EQ(text.find(raw.substr(0, 8)), std::string::npos);
  }
}

}  // namespace
}  // namespace tokensim::test
