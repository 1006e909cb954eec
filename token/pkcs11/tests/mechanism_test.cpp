// The mechanism table: what C_GetMechanismList and C_GetMechanismInfo will
// report for each kind of token, row by row where the table gives values,
// and the rule that a token's functions take only what it lists.
#include "mechanism_table.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using halvex::MECHANISM_LIST;

// Each test gets fresh mechanism lists for a USB token and a software token, freed again in
// TearDown.
class Mechanisms : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp skips the test body if either list cannot be built.
    ASSERT_EQ(halvex::CII_InitMechanism(&usb_, halvex::kUsbTokenKind), CKR_OK);
    ASSERT_EQ(halvex::CII_InitMechanism(&soft_, halvex::kSoftTokenKind), CKR_OK);
  }
  void TearDown() override {
    halvex::CII_FreeMechanismList(&usb_);
    halvex::CII_FreeMechanismList(&soft_);
  }
  // Listed means findListedMechanism returns a row. A row that is carried but not listed gives
  // null, as CarriedButNotReported shows.
  static bool lists(const MECHANISM_LIST& list, CK_MECHANISM_TYPE type) {
    return halvex::findListedMechanism(list, type) != nullptr;
  }
  MECHANISM_LIST usb_, soft_;
};

TEST_F(Mechanisms, EachTokenListsWhatItRuns) {
  // rows and rowCount hold the whole table for either kind; listedCount is the subset a token
  // reports.
  EXPECT_EQ(usb_.rowCount, halvex::kMechanismRows);
  EXPECT_EQ(usb_.rows.size(), halvex::kMechanismRows);
  EXPECT_EQ(usb_.listedCount, 49u);
  EXPECT_EQ(soft_.listedCount, 36u);
  // The listed types come out in table order, from RSA pair generation first to SSL3 key
  // derivation last.
  const auto types = halvex::listedMechanismTypes(usb_);
  ASSERT_EQ(types.size(), 49u);
  EXPECT_EQ(types.front(), CKM_RSA_PKCS_KEY_PAIR_GEN);
  EXPECT_EQ(types.back(), CKM_SSL3_KEY_AND_MAC_DERIVE);
  // The card's algorithms are the USB tokens' only; the host's run on both.
  for (CK_MECHANISM_TYPE card : {CKM_EC_KEY_PAIR_GEN, CKM_ECSM2, CKM_SM3_ECSM2, CKM_SHA256_ECSM2,
                                 CKM_SM3, CKM_SM1_ECB, CKM_SM1_KEY_GEN, CKM_SM4_CBC_PAD,
                                 CKM_SM4_KEY_GEN}) {
    EXPECT_TRUE(lists(usb_, card)) << std::hex << card;
    EXPECT_FALSE(lists(soft_, card)) << std::hex << card;
  }
  for (CK_MECHANISM_TYPE host : {CKM_SHA256, CKM_SHA384, CKM_SHA512, CKM_SHA256_RSA_PKCS,
                                 CKM_SHA512_RSA_PKCS, CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD,
                                 CKM_DES3_CBC_PAD, CKM_RC4}) {
    EXPECT_TRUE(lists(usb_, host)) << std::hex << host;
    EXPECT_TRUE(lists(soft_, host)) << std::hex << host;
  }
}

TEST_F(Mechanisms, InfoRows) {
  struct Case {
    CK_MECHANISM_TYPE type;
    CK_ULONG min, max;
    CK_FLAGS flags;
  };
  const CK_FLAGS cipher = CKF_ENCRYPT | CKF_DECRYPT;
  const CK_FLAGS wraps = CKF_WRAP | CKF_UNWRAP;
  const CK_FLAGS signs = CKF_SIGN | CKF_VERIFY;
  // Sizes are in each row's own unit: bits for RSA, EC and generic secrets, bytes for DES, SM1,
  // SM4 and AES. Every row here is read from the USB token's list.
  const Case cases[] = {
      {CKM_DES3_CBC, 16, 24, cipher},
      {CKM_DES3_CBC_PAD, 16, 24, cipher | wraps},
      {CKM_DES_ECB, 8, 8, cipher},
      {CKM_RC2_CBC_PAD, 1, 1024, cipher},  // effective bits
      {CKM_MD5, 0, 0, CKF_DIGEST},
      {CKM_SHA256, 0, 0, CKF_DIGEST},
      {CKM_SM3, 0, 0, CKF_DIGEST},
      {CKM_RSA_PKCS, 512, 2048, cipher | signs | wraps},
      {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, CKF_GENERATE_KEY_PAIR},  // the card's sizes
      {CKM_RSA_X_509, 512, 2048, cipher},
      {CKM_SHA1_RSA_PKCS, 512, 2048, signs},
      {CKM_SHA512_RSA_PKCS, 752, 2048, signs},
      {CKM_SHA256_RSA_PKCS, 512, 2048, signs},
      {CKM_EC_KEY_PAIR_GEN, 256, 256,
       CKF_GENERATE_KEY_PAIR | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS},
      {CKM_ECSM2, 256, 256, cipher | signs},
      {CKM_SM3_ECSM2, 256, 256, signs},
      {CKM_GENERIC_SECRET_KEY_GEN, 8, 2048, CKF_GENERATE},  // bits
      {CKM_RC4, 8, 2048, cipher},  // a stream cipher wraps nothing
      {CKM_SM1_CBC_PAD, 16, 16, cipher | wraps},
      {CKM_SM4_ECB, 16, 16, cipher},
      {CKM_AES_ECB, 16, 32, cipher},
      {CKM_AES_CBC_PAD, 16, 32, cipher | wraps},
      {CKM_AES_KEY_GEN, 16, 32, CKF_GENERATE},
      {CKM_SSL3_PRE_MASTER_KEY_GEN, 48, 48, CKF_GENERATE},
      {CKM_SSL3_KEY_AND_MAC_DERIVE, 48, 48, CKF_DERIVE},
  };
  for (const Case& c : cases) {
    // ASSERT so that a missing row stops before its fields are read through a null pointer.
    const halvex::MechanismRow* row = halvex::findListedMechanism(usb_, c.type);
    ASSERT_NE(row, nullptr) << std::hex << c.type;
    EXPECT_EQ(row->info.ulMinKeySize, c.min) << std::hex << c.type;
    EXPECT_EQ(row->info.ulMaxKeySize, c.max) << std::hex << c.type;
    EXPECT_EQ(row->info.flags, c.flags) << std::hex << c.type;
  }
  // The software token makes RSA keys from 512 bits.
  const halvex::MechanismRow* pairs = halvex::findListedMechanism(soft_, CKM_RSA_PKCS_KEY_PAIR_GEN);
  ASSERT_NE(pairs, nullptr);
  EXPECT_EQ(pairs->info.ulMinKeySize, 512u);
  EXPECT_EQ(pairs->info.ulMaxKeySize, 2048u);
  EXPECT_TRUE(halvex::keySizeListed(soft_, CKM_RSA_PKCS_KEY_PAIR_GEN, 512));
  EXPECT_FALSE(halvex::keySizeListed(usb_, CKM_RSA_PKCS_KEY_PAIR_GEN, 512));
  // keySizeListed takes bits and divides by 8 for byte rows: 256 / 8 = 32 lies within AES's
  // 16..32, while 264 / 8 = 33 does not.
  EXPECT_TRUE(halvex::keySizeListed(usb_, CKM_AES_KEY_GEN, 256));  // AES counts bytes
  EXPECT_FALSE(halvex::keySizeListed(usb_, CKM_AES_KEY_GEN, 264));
  EXPECT_FALSE(halvex::keySizeListed(usb_, CKM_SHA256, 0));  // a digest has no key
}

TEST_F(Mechanisms, CarriedButNotReported) {
  // Carried but not run by the module: MD2, the MACs and HMACs, IDEA, the
  // PBE forms, ECDSA, the SM2 agreement and the base-key derivations.
  for (CK_MECHANISM_TYPE type : {CKM_RSA_9796, CKM_XOR_BASE_AND_DATA, CKM_MD2, CKM_MD2_RSA_PKCS,
                                 CKM_DES3_MAC, CKM_SHA_1_HMAC, CKM_IDEA_ECB, CKM_PBE_SHA1_RC4_128,
                                 CKM_SSL3_SHA1_MAC, CKM_ECDSA, CKM_ECSM2_DERIVE}) {
    EXPECT_FALSE(lists(usb_, type)) << std::hex << type;
    EXPECT_FALSE(lists(soft_, type)) << std::hex << type;
    // Each of these types still has a row in the table even though neither token lists it.
    EXPECT_TRUE(std::any_of(usb_.rows.begin(), usb_.rows.end(),
                            [type](const auto& row) { return row.mechanism.mechanism == type; }))
        << std::hex << type;
  }
}

TEST_F(Mechanisms, FunctionsTakeOnlyTheListedUse) {
  struct Case {
    const MECHANISM_LIST* list;
    CK_MECHANISM_TYPE type;
    CK_FLAGS use;
    CK_RV expected;
  };
  // A listed row is refused for a use its flags lack, as with raw RSA wrapping or SHA-256 signing.
  // An unlisted or unknown type is refused in the same way with CKR_MECHANISM_INVALID.
  const Case cases[] = {
      {&usb_, CKM_DES3_CBC_PAD, CKF_WRAP, CKR_OK},
      {&usb_, CKM_AES_CBC_PAD, CKF_UNWRAP, CKR_OK},
      {&usb_, CKM_DES3_ECB, CKF_WRAP, CKR_MECHANISM_INVALID},  // a record of any length
      {&usb_, CKM_RC4, CKF_WRAP, CKR_MECHANISM_INVALID},
      {&usb_, CKM_RSA_PKCS, CKF_WRAP, CKR_OK},
      {&usb_, CKM_RSA_X_509, CKF_WRAP, CKR_MECHANISM_INVALID},
      {&usb_, CKM_RSA_PKCS, CKF_SIGN, CKR_OK},
      {&usb_, CKM_SHA256, CKF_SIGN, CKR_MECHANISM_INVALID},
      {&usb_, CKM_SM3, CKF_DIGEST, CKR_OK},
      {&soft_, CKM_SM3, CKF_DIGEST, CKR_MECHANISM_INVALID},
      {&soft_, CKM_EC_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR, CKR_MECHANISM_INVALID},
      {&soft_, CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR, CKR_OK},
      {&soft_, CKM_MD2, CKF_DIGEST, CKR_MECHANISM_INVALID},
      {&soft_, 0x8000FFFFUL, CKF_ENCRYPT, CKR_MECHANISM_INVALID},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(halvex::checkMechanismUse(*c.list, c.type, c.use), c.expected)
        << std::hex << c.type << " use " << c.use;
  }
}

}  // namespace
