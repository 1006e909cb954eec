// The mechanism table: what C_GetMechanismList and C_GetMechanismInfo will
// report, row by row where the table gives values.
#include "mechanism_table.h"

#include <gtest/gtest.h>

namespace {

using halvex::MECHANISM_LIST;

class Mechanisms : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(halvex::CII_InitMechanism(&list_), CKR_OK); }
  void TearDown() override { halvex::CII_FreeMechanismList(&list_); }
  MECHANISM_LIST list_;
};

TEST_F(Mechanisms, ThirtyFiveListedOfOneHundredFifty) {
  EXPECT_EQ(list_.rowCount, 150u);
  EXPECT_EQ(list_.rows.size(), 150u);
  EXPECT_EQ(list_.listedCount, 35u);
  const auto types = halvex::listedMechanismTypes(list_);
  ASSERT_EQ(types.size(), 35u);
  EXPECT_EQ(types.front(), CKM_RSA_PKCS_KEY_PAIR_GEN);
  EXPECT_EQ(types.back(), CKM_SSL3_KEY_AND_MAC_DERIVE);
  EXPECT_EQ(types[21], CKM_SM1_ECB);
  EXPECT_EQ(types[28], CKM_SM4_KEY_GEN);
}

TEST_F(Mechanisms, InfoRows) {
  struct Case {
    CK_MECHANISM_TYPE type;
    CK_ULONG min, max;
    CK_FLAGS flags;
  };
  const CK_FLAGS cipher = CKF_ENCRYPT | CKF_DECRYPT;
  const CK_FLAGS wraps = CKF_WRAP | CKF_UNWRAP;
  const Case cases[] = {
      {CKM_DES3_CBC, 8, 24, cipher},
      {CKM_DES3_CBC_PAD, 8, 24, cipher | wraps},
      {CKM_RC2_CBC_PAD, 16, 1024, cipher},
      {CKM_MD5, 0, 0, CKF_DIGEST},
      {CKM_SHA_1, 0, 0, CKF_DIGEST},
      {CKM_RSA_PKCS, 1024, 2048, cipher | CKF_SIGN | CKF_VERIFY},
      {CKM_RSA_X_509, 512, 1024, cipher},
      {CKM_GENERIC_SECRET_KEY_GEN, 1, 1024, CKF_GENERATE},
      {CKM_RC4, 16, 1024, cipher | wraps},
      {CKM_SM1_CBC_PAD, 16, 32, cipher | wraps},
      {CKM_SM4_ECB, 16, 16, cipher},
      {CKM_AES_KEY_GEN, 16, 32, CKF_GENERATE},
      {CKM_SSL3_PRE_MASTER_KEY_GEN, 48, 48, CKF_GENERATE},
      {CKM_SSL3_KEY_AND_MAC_DERIVE, 8, 1024, CKF_DERIVE},
  };
  for (const Case& c : cases) {
    const halvex::MechanismRow* row = halvex::findListedMechanism(list_, c.type);
    ASSERT_NE(row, nullptr) << std::hex << c.type;
    EXPECT_EQ(row->info.ulMinKeySize, c.min) << std::hex << c.type;
    EXPECT_EQ(row->info.ulMaxKeySize, c.max) << std::hex << c.type;
    EXPECT_EQ(row->info.flags, c.flags) << std::hex << c.type;
  }
}

TEST_F(Mechanisms, CarriedButNotReportedAndAbsent) {
  // Carried but not run by the module: MD2, the MACs and HMACs, IDEA, the
  // PBE forms, software AES.
  for (CK_MECHANISM_TYPE type : {CKM_EC_KEY_PAIR_GEN, CKM_RSA_9796, CKM_XOR_BASE_AND_DATA, CKM_MD2,
                                 CKM_MD2_RSA_PKCS, CKM_DES3_MAC, CKM_SHA_1_HMAC, CKM_IDEA_ECB,
                                 CKM_PBE_SHA1_RC4_128, CKM_AES_CBC, CKM_SSL3_SHA1_MAC}) {
    EXPECT_EQ(halvex::findListedMechanism(list_, type), nullptr) << std::hex << type;
    bool carried = false;
    for (const auto& row : list_.rows) carried = carried || row.mechanism.mechanism == type;
    EXPECT_TRUE(carried) << std::hex << type;
  }
  for (CK_MECHANISM_TYPE type : {CKM_ECSM2, CKM_SM3_ECSM2, CKM_SHA256_ECSM2, CKM_SM3, CKM_SHA256,
                                 CKM_SHA256_RSA_PKCS}) {
    EXPECT_EQ(halvex::findListedMechanism(list_, type), nullptr) << std::hex << type;
  }
}

}  // namespace
