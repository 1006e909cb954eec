// The PIN exports against the emulated token: the road of a user PIN
// (wrong tries, lock, unblock, change, information, clearing the security
// state), the commands as they reach the card, and a log without secrets.
#include "token_session.h"

#include <cctype>
#include <cstring>

namespace {

using skftest::Bytes;
using skftest::kAdminPin;
using skftest::kReader;
using skftest::kUserPin;

constexpr char kAppName[] = "PIN_APP";
// Fourteen bytes long, the length the change test's block arithmetic relies on.
constexpr char kNewUserPin[] = "Fresh%User&Pin";
constexpr char kUnblockedPin[] = "Unblocked!Pin";

// Two hex digits per byte, high nibble first, in the case asked for, so the log can be searched
// for either spelling.
std::string HexOf(const Bytes& bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0x0F];
  }
  return text;
}

// The first 16 bytes of the PIN's SHA-1 digest: one more form of the PIN that the log must not
// carry.
Bytes PinKeyOf(const std::string& pin) {
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size(), digest);
  return Bytes(digest, digest + 16);
}

// isDefault starts at -1, neither TRUE nor FALSE, so a field GetPINInfo did not write makes the
// comparison fail.
struct PinInfo {
  ULONG max = 0, remain = 0;
  BOOL isDefault = -1;
  bool operator==(const PinInfo&) const = default;
};
// Lets Google Test print both sides of a failed PinInfo comparison.
std::ostream& operator<<(std::ostream& os, const PinInfo& i) {
  return os << "{max " << i.max << ", remain " << i.remain << ", default " << i.isDefault << "}";
}

class Pins : public skftest::TokenSession {
 protected:
  // Device authentication comes first. Then the application is created with three tries for each
  // PIN, closed, and opened again so app_ holds an opened handle.
  void SetUp() override {
    skftest::TokenSession::SetUp();
    DevAuth();
    HAPPLICATION created = nullptr;
    ASSERT_EQ(SKF_CreateApplication(dev_, const_cast<char*>(kAppName), const_cast<char*>(kAdminPin), 3,
                                    const_cast<char*>(kUserPin), 3, SECURE_ANYONE_ACCOUNT, &created),
              SAR_OK);
    ASSERT_EQ(SKF_CloseApplication(created), SAR_OK);
    ASSERT_EQ(SKF_OpenApplication(dev_, const_cast<char*>(kAppName), &app_), SAR_OK);
  }
  // The application is closed before the base class ends the session.
  void TearDown() override {
    if (app_ != nullptr) {
      EXPECT_EQ(SKF_CloseApplication(app_), SAR_OK);
    }
    skftest::TokenSession::TearDown();
  }

  ULONG Verify(ULONG type, const char* pin, ULONG& retry) {
    return SKF_VerifyPIN(app_, type, const_cast<char*>(pin), &retry);
  }
  PinInfo Info(ULONG type) {
    PinInfo info;
    EXPECT_EQ(SKF_GetPINInfo(app_, type, &info.max, &info.remain, &info.isDefault), SAR_OK);
    return info;
  }

  HAPPLICATION app_ = nullptr;
};

TEST_F(Pins, VerifyCountsWrongTriesLocksAndUnblocks) {
  // A new application has 3 tries, all of them left, and the user PIN is still the default one.
  EXPECT_EQ(Info(USER_TYPE), (PinInfo{3, 3, TRUE}));
  const std::array<std::uint8_t, 2> id = AppIdOf(kAppName);

  ULONG retry = 0xDEAD;
  StartTrace();
  EXPECT_EQ(Verify(USER_TYPE, "wrong", retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 2u);
  // A fresh challenge, then the verify with the AppID and one block.
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (Bytes{0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08}));
  // Lc 0x12 is 18 bytes, the 2-byte AppID plus one 16-byte block, so the whole command is 7 + 18 =
  // 25 bytes.
  EXPECT_EQ(Bytes(sent[1].begin(), sent[1].begin() + 9),
            (Bytes{0x80, 0x18, 0x00, 0x01, 0x00, 0x00, 0x12, id[0], id[1]}));
  EXPECT_EQ(sent[1].size(), 25u);

  retry = 0xDEAD;
  EXPECT_EQ(Verify(USER_TYPE, kUserPin, retry), SAR_OK);
  // A correct PIN leaves retry as it was and resets the count to three, as the next Info shows.
  EXPECT_EQ(retry, 0xDEADu);
  EXPECT_EQ(Info(USER_TYPE), (PinInfo{3, 3, TRUE}));

  // Starting from three, three wrong tries leave 2, 1 and 0; the right PIN then meets a locked
  // PIN.
  for (ULONG left : {2u, 1u, 0u}) {
    EXPECT_EQ(Verify(USER_TYPE, "wrong", retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, left);
  }
  retry = 0xDEAD;
  EXPECT_EQ(Verify(USER_TYPE, kUserPin, retry), SAR_PIN_LOCKED);
  EXPECT_EQ(retry, 0xDEADu);

  // A wrong administrator PIN counts on the administrator's counter.
  EXPECT_EQ(SKF_UnblockPIN(app_, const_cast<char*>("wrong"), const_cast<char*>(kUnblockedPin), &retry),
            SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 2u);
  StartTrace();
  EXPECT_EQ(SKF_UnblockPIN(app_, const_cast<char*>(kAdminPin), const_cast<char*>(kUnblockedPin), &retry),
            SAR_OK);
  const std::vector<std::uint8_t> ins = skftest::Instructions(Sent());
  EXPECT_EQ(ins, (std::vector<std::uint8_t>{0x50, 0x1A}));  // challenge, unblock: no verify
  // The unblock command goes out with class byte 0x84, like the change command whose data ends in
  // a MAC.
  EXPECT_EQ(Sent()[1][0], 0x84);
  // Unblocking restores three user tries and marks the PIN as no longer the default; the correct
  // administrator PIN restored its own counter.
  EXPECT_EQ(Info(USER_TYPE), (PinInfo{3, 3, FALSE}));
  EXPECT_EQ(Info(ADMIN_TYPE), (PinInfo{3, 3, TRUE}));
  EXPECT_EQ(Verify(USER_TYPE, kUserPin, retry), SAR_PIN_INCORRECT);
  // The old user PIN is gone; only the new one set by the unblock verifies.
  EXPECT_EQ(Verify(USER_TYPE, kUnblockedPin, retry), SAR_OK);
}

// A wrong old PIN stops after the challenge and the verify, before any change command.
TEST_F(Pins, ChangeVerifiesTheOldPinFirst) {
  ULONG retry = 0xDEAD;
  StartTrace();
  EXPECT_EQ(SKF_ChangePIN(app_, USER_TYPE, const_cast<char*>("wrong"), const_cast<char*>(kNewUserPin), &retry),
            SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 2u);
  EXPECT_EQ(skftest::Instructions(Sent()), (std::vector<std::uint8_t>{0x50, 0x18}));

  StartTrace();
  ASSERT_EQ(SKF_ChangePIN(app_, USER_TYPE, const_cast<char*>(kUserPin), const_cast<char*>(kNewUserPin), &retry),
            SAR_OK);
  const std::vector<Bytes> sent = Sent();
  // There are two challenges: one for the verify of the old PIN and one for the change itself.
  EXPECT_EQ(skftest::Instructions(sent), (std::vector<std::uint8_t>{0x50, 0x18, 0x50, 0x16}));
  // 84 16 00 01 00 Lc: AppID, the 32-byte block of the 14-byte PIN, MAC.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(Bytes(sent[3].begin(), sent[3].begin() + 7),
            (Bytes{0x84, 0x16, 0x00, 0x01, 0x00, 0x00, 2 + 32 + 4}));
  EXPECT_EQ(Info(USER_TYPE), (PinInfo{3, 3, FALSE}));
  EXPECT_EQ(Verify(USER_TYPE, kUserPin, retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(Verify(USER_TYPE, kNewUserPin, retry), SAR_OK);

  // The administrator PIN changes the same way.
  EXPECT_EQ(SKF_ChangePIN(app_, ADMIN_TYPE, const_cast<char*>(kAdminPin), const_cast<char*>("Admin2"), &retry),
            SAR_OK);
  EXPECT_EQ(Verify(ADMIN_TYPE, "Admin2", retry), SAR_OK);
}

TEST_F(Pins, ClearSecureStateForgetsTheVerifiedPin) {
  ULONG retry = 0;
  HCONTAINER container = nullptr;
  ASSERT_EQ(Verify(USER_TYPE, kUserPin, retry), SAR_OK);
  ASSERT_EQ(SKF_CreateContainer(app_, const_cast<char*>("c1"), &container), SAR_OK);
  EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
  StartTrace();
  ASSERT_EQ(SKF_ClearSecureState(app_), SAR_OK);
  const std::array<std::uint8_t, 2> id = AppIdOf(kAppName);
  // 80 1C carries only the 2-byte AppID.
  EXPECT_EQ(Sent()[0], (Bytes{0x80, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x02, id[0], id[1]}));
  // The user PIN no longer counts, so creating a container needs a new login.
  EXPECT_EQ(SKF_CreateContainer(app_, const_cast<char*>("c2"), &container), SAR_USER_NOT_LOGGED_IN);
}

// 110-byte PINs are refused as a length error, and nulls in PIN or output arguments are parameter
// errors; none of these reach the card.
TEST_F(Pins, ArgumentsAreCheckedBeforeAnyCommand) {
  const std::string longPin(110, 'p');
  const std::string longestPin(109, 'p');
  ULONG retry = 0;
  ULONG max = 0;
  BOOL isDefault = 0;
  char pin[] = "x";
  StartTrace();
  EXPECT_EQ(SKF_ChangePIN(app_, USER_TYPE, const_cast<char*>(kUserPin), const_cast<char*>(longPin.c_str()), &retry),
            SAR_INDATALENERR);
  EXPECT_EQ(SKF_UnblockPIN(app_, const_cast<char*>(kAdminPin), const_cast<char*>(longPin.c_str()), &retry),
            SAR_INDATALENERR);
  EXPECT_EQ(SKF_VerifyPIN(app_, USER_TYPE, nullptr, &retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_VerifyPIN(app_, USER_TYPE, pin, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ChangePIN(app_, USER_TYPE, pin, nullptr, &retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_UnblockPIN(app_, nullptr, pin, &retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetPINInfo(app_, USER_TYPE, &max, nullptr, &isDefault), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(SKF_VerifyPIN(nullptr, USER_TYPE, pin, &retry), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_VerifyPIN(dev_, USER_TYPE, pin, &retry), SAR_INVALIDHANDLEERR);  // not an application
  EXPECT_EQ(SKF_ClearSecureState(nullptr), SAR_INVALIDHANDLEERR);
  EXPECT_TRUE(Sent().empty());

  // 109 bytes are the most that fit: 112-byte block, Lc 118.
  ASSERT_EQ(SKF_ChangePIN(app_, USER_TYPE, const_cast<char*>(kUserPin), const_cast<char*>(longestPin.c_str()), &retry),
            SAR_OK);
  // A 7-byte header plus Lc 118: 2 AppID bytes, the 112-byte block and a 4-byte MAC, as in the 2 +
  // 32 + 4 layout above.
  EXPECT_EQ(Sent().back().size(), 7u + 118u);
  EXPECT_EQ(Verify(USER_TYPE, longestPin.c_str(), retry), SAR_OK);
}

// Type 7 passes the host checks and is refused by the card; the outputs stay unwritten.
TEST_F(Pins, PinTypeOutsideTheCardsRangeIsRefusedByTheCard) {
  ULONG retry = 0xDEAD;
  ULONG max = 0xDEAD, remain = 0xDEAD;
  BOOL isDefault = 0xDEAD;
  EXPECT_EQ(Verify(7, kUserPin, retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(retry, 0xDEADu);
  EXPECT_EQ(SKF_GetPINInfo(app_, 7, &max, &remain, &isDefault), SAR_INVALIDPARAMERR);
  EXPECT_EQ(max, 0xDEADu);
}

TEST_F(Pins, LogOfAWholePinRoadCarriesNoSecret) {
  ULONG retry = 0;
  Verify(USER_TYPE, "wrong", retry);
  ASSERT_EQ(Verify(USER_TYPE, kUserPin, retry), SAR_OK);
  ASSERT_EQ(SKF_ChangePIN(app_, USER_TYPE, const_cast<char*>(kUserPin), const_cast<char*>(kNewUserPin), &retry),
            SAR_OK);
  ASSERT_EQ(SKF_UnblockPIN(app_, const_cast<char*>(kAdminPin), const_cast<char*>(kUnblockedPin), &retry),
            SAR_OK);
  ASSERT_EQ(SKF_ClearSecureState(app_), SAR_OK);
  // The road includes a device authentication: the 8-byte challenge is padded with zeros to 16
  // bytes and encrypted under the default device key.
  Bytes challenge(8);
  ASSERT_EQ(SKF_GenRandom(dev_, challenge.data(), 8), SAR_OK);
  challenge.resize(16, 0);
  Bytes cryptogram = skftest::Sm4Ecb(tokensim::kDefaultDevKey, challenge);
  ASSERT_EQ(SKF_DevAuth(dev_, cryptogram.data(), 16), SAR_OK);

  const std::string log = Log();
  // The unblock's end line shows the log holds the whole road before it is searched.
  ASSERT_NE(log.find("[SKF_UnblockPIN end.]"), std::string::npos);
  const Bytes devKey(tokensim::kDefaultDevKey.begin(), tokensim::kDefaultDevKey.end());
  // The device key in raw form and in upper and lower hex; then, for each PIN, its raw text, its
  // derived 16 bytes in both cases, and its own bytes in uppercase hex.
  std::vector<std::string> secrets = {std::string(devKey.begin(), devKey.end()), HexOf(devKey, true),
                                      HexOf(devKey, false)};
  for (const char* pin : {kUserPin, kAdminPin, kNewUserPin, kUnblockedPin}) {
    secrets.push_back(pin);
    secrets.push_back(HexOf(PinKeyOf(pin), true));
    secrets.push_back(HexOf(PinKeyOf(pin), false));
    secrets.push_back(HexOf(Bytes(pin, pin + std::strlen(pin)), true));
  }
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
}

}  // namespace
