// The SM2 key agreement between two containers of an emulated token: both
// sides end with the same session key (what one enciphers the other
// deciphers), identities are bounded at 32 bytes, and the agreement handle
// outlives the key it made.
#include "host_crypto.h"
#include "sm2_host.h"
#include "token_session.h"

#include <cstring>

namespace skftest {
namespace {

// Fixture: a new application with the user PIN verified and two containers each holding an SM2
// exchange pair; handles passed to Keep are closed in TearDown before the containers and the
// application.
class AgreementTest : public TokenSession {
 protected:
  void SetUp() override {
    TokenSession::SetUp();
    // Stops when the base setup failed, so no application is created without a working session.
    if (HasFatalFailure()) return;
    app_ = CreateApp();
    ASSERT_NE(app_, nullptr);
    // VerifyPin's result is compared with the card status word 0x9000, not with SAR_OK.
    ASSERT_EQ(VerifyPin("VELK_APP", USER_TYPE, kUserPin), 0x9000u);
    sponsor_ = NewSide("SPONSOR");
    responder_ = NewSide("RESPONDER");
  }
  void TearDown() override {
    // Agreement handles and session keys are closed first, then the containers that made them,
    // then the application.
    for (HANDLE h : handles_) EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
    for (HCONTAINER c : {sponsor_, responder_}) {
      if (c != nullptr) {
        EXPECT_EQ(SKF_CloseContainer(c), SAR_OK);
      }
    }
    if (app_ != nullptr) {
      EXPECT_EQ(SKF_CloseApplication(app_), SAR_OK);
    }
    TokenSession::TearDown();
  }
  // A container with an SM2 exchange pair.
  HCONTAINER NewSide(const char* name) {
    HCONTAINER c = nullptr;
    EXPECT_EQ(SKF_CreateContainer(app_, const_cast<char*>(name), &c), SAR_OK);
    ECCPUBLICKEYBLOB pub{};
    // Key spec 0 asks for the exchange pair, the one ExchangeKey later exports with FALSE.
    EXPECT_EQ(SKF_GenECCKeyPairEx(c, SGD_SM2_2, 0, &pub), SAR_OK);
    return c;
  }
  ECCPUBLICKEYBLOB ExchangeKey(HCONTAINER c) {
    ECCPUBLICKEYBLOB blob{};
    ULONG len = sizeof blob;
    EXPECT_EQ(SKF_ExportPublicKey(c, FALSE, reinterpret_cast<BYTE*>(&blob), &len), SAR_OK);
    return blob;
  }
  // Null handles are not recorded, so a failed call leaves nothing for TearDown to close.
  HANDLE Keep(HANDLE h) {
    if (h != nullptr) handles_.push_back(h);
    return h;
  }
  // SM4-ECB through a session key on the card.
  Bytes Cipher(HANDLE key, bool encrypt, const Bytes& in) {
    // out is sized as the input, enough for ECB over whole blocks with the zeroed parameter block;
    // len then trims it to what the card returned.
    Bytes out(in.size());
    ULONG len = static_cast<ULONG>(out.size());
    BLOCKCIPHERPARAM param = BLOCKCIPHERPARAM{};
    EXPECT_EQ(encrypt ? SKF_EncryptInit(key, param) : SKF_DecryptInit(key, param), SAR_OK);
    EXPECT_EQ(encrypt ? SKF_Encrypt(key, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()),
                                    out.data(), &len)
                      : SKF_Decrypt(key, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()),
                                    out.data(), &len),
              SAR_OK);
    out.resize(len);
    return out;
  }

  HAPPLICATION app_ = nullptr;
  HCONTAINER sponsor_ = nullptr;
  HCONTAINER responder_ = nullptr;
  std::vector<HANDLE> handles_;
};

TEST_F(AgreementTest, BothSidesAgreeOnTheSessionKey) {
  // 32 bytes is the longest identity allowed, so the sponsor side tests the limit while the
  // responder uses 4 bytes.
  Bytes sponsorId(32, 'S');  // the longest identity
  Bytes responderId = {'r', 'e', 's', 'p'};
  ECCPUBLICKEYBLOB sponsorTemp{};
  HANDLE agreement = nullptr;
  ASSERT_EQ(SKF_GenerateAgreementDataWithECC(sponsor_, SGD_SM4_ECB, &sponsorTemp, sponsorId.data(),
                                             32, &agreement),
            SAR_OK);
  Keep(agreement);
  // The sponsor's temporary key is an SM2 point of 256 bits.
  EXPECT_EQ(sponsorTemp.BitLen, 256u);

  ECCPUBLICKEYBLOB sponsorPub = ExchangeKey(sponsor_);
  ECCPUBLICKEYBLOB responderTemp{};
  HANDLE responderKey = nullptr;
  // The responder takes the sponsor's exchange public key, its temporary key and both identities,
  // and returns its own temporary key together with the finished session key.
  ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(responder_, SGD_SM4_ECB, &sponsorPub, &sponsorTemp,
                                                   &responderTemp, responderId.data(), 4,
                                                   sponsorId.data(), 32, &responderKey),
            SAR_OK);
  Keep(responderKey);

  ECCPUBLICKEYBLOB responderPub = ExchangeKey(responder_);
  HANDLE sponsorKey = nullptr;
  // The sponsor finishes from the agreement handle with the responder's two public keys and
  // identity; its own identity was given when the handle was made.
  ASSERT_EQ(SKF_GenerateKeyWithECC(agreement, &responderPub, &responderTemp, responderId.data(), 4,
                                   &sponsorKey),
            SAR_OK);
  Keep(sponsorKey);

  const Bytes plain = Pattern(48, 6);
  const Bytes cipher = Cipher(sponsorKey, true, plain);
  ASSERT_EQ(cipher.size(), 48u);
  EXPECT_NE(cipher, plain);
  // Decrypting with the other side's key restores the plaintext, and both keys encrypt it alike,
  // so both sides hold the same key.
  EXPECT_EQ(Cipher(responderKey, false, cipher), plain);
  EXPECT_EQ(Cipher(sponsorKey, true, plain), Cipher(responderKey, true, plain));
}

TEST_F(AgreementTest, WrongIdentityGivesAnotherKey) {
  Bytes sponsorId = {'s'};
  Bytes responderId = {'r'};
  ECCPUBLICKEYBLOB sponsorTemp{}, responderTemp{};
  HANDLE agreement = nullptr, responderKey = nullptr, sponsorKey = nullptr;
  ASSERT_EQ(SKF_GenerateAgreementDataWithECC(sponsor_, SGD_SM4_ECB, &sponsorTemp, sponsorId.data(), 1,
                                             &agreement),
            SAR_OK);
  Keep(agreement);
  ECCPUBLICKEYBLOB sponsorPub = ExchangeKey(sponsor_);
  ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(responder_, SGD_SM4_ECB, &sponsorPub, &sponsorTemp,
                                                   &responderTemp, responderId.data(), 1,
                                                   sponsorId.data(), 1, &responderKey),
            SAR_OK);
  Keep(responderKey);
  ECCPUBLICKEYBLOB responderPub = ExchangeKey(responder_);
  Bytes otherId = {'x'};
  // The sponsor names the responder 'x' while the responder used 'r'; the call still succeeds, but
  // the keys must then differ.
  ASSERT_EQ(SKF_GenerateKeyWithECC(agreement, &responderPub, &responderTemp, otherId.data(), 1,
                                   &sponsorKey),
            SAR_OK);
  Keep(sponsorKey);
  const Bytes plain = Pattern(16, 1);
  EXPECT_NE(Cipher(sponsorKey, true, plain), Cipher(responderKey, true, plain));
}

TEST_F(AgreementTest, IdentitiesOver32BytesAreRefusedBeforeTheCard) {
  Bytes id33(33, 'i');
  ECCPUBLICKEYBLOB temp{};
  ECCPUBLICKEYBLOB pub = ExchangeKey(sponsor_);
  HANDLE agreement = nullptr;
  HANDLE key = nullptr;
  // Sent() afterwards holds only the commands sent from here, so an empty trace shows the 33-byte
  // identities were refused before the card.
  StartTrace();
  EXPECT_EQ(SKF_GenerateAgreementDataWithECC(sponsor_, SGD_SM4_ECB, &temp, id33.data(), 33, &agreement),
            SAR_INVALIDPARAMERR);
  // Each identity is checked on its own: first the responder's at 33, then the sponsor's at 33
  // with the other at 32.
  EXPECT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(responder_, SGD_SM4_ECB, &pub, &pub, &temp,
                                                   id33.data(), 33, id33.data(), 32, &key),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(responder_, SGD_SM4_ECB, &pub, &pub, &temp,
                                                   id33.data(), 32, id33.data(), 33, &key),
            SAR_INVALIDPARAMERR);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(agreement, nullptr);
  EXPECT_EQ(key, nullptr);

  // 32 bytes is accepted here, giving the agreement handle the next check needs.
  ASSERT_EQ(SKF_GenerateAgreementDataWithECC(sponsor_, SGD_SM4_ECB, &temp, id33.data(), 32, &agreement),
            SAR_OK);
  Keep(agreement);
  StartTrace();
  EXPECT_EQ(SKF_GenerateKeyWithECC(agreement, &pub, &temp, id33.data(), 33, &key), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(key, nullptr);
  const std::string log = Log();
  // The logged value 0x21 is 33, the refused length.
  EXPECT_NE(log.find("[COS_GenerateAgreementDataWithECC.ulIDLen > 32][0x21]"), std::string::npos);
  EXPECT_NE(log.find("[Kiv_GenerateAgreementDataAndKeyWithECC.ulSponsorIDLen > 32][0x21]"),
            std::string::npos);
  EXPECT_NE(log.find("[Kiv_GenerateKeyWithECC.ulIDLen > 32][0x21]"), std::string::npos);
}

TEST_F(AgreementTest, SponsorWithoutAnExchangeKeyIsRefused) {
  HCONTAINER bare = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app_, const_cast<char*>("BARE"), &bare), SAR_OK);
  Bytes id = {'s'};
  ECCPUBLICKEYBLOB temp{};
  HANDLE agreement = nullptr;
  // Without an exchange key the sponsor's call fails with some error, and no agreement handle is
  // returned.
  EXPECT_NE(SKF_GenerateAgreementDataWithECC(bare, SGD_SM4_ECB, &temp, id.data(), 1, &agreement),
            SAR_OK);
  EXPECT_EQ(agreement, nullptr);
  // bare is not tracked by the fixture, so the test closes it itself.
  EXPECT_EQ(SKF_CloseContainer(bare), SAR_OK);
}

}  // namespace
}  // namespace skftest
