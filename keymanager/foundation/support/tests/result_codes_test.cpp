#include "foundation/support/result_codes.h"

#include <gtest/gtest.h>

namespace tessmoor {
namespace {

TEST(ConvertWin32Error, Table) {
  struct Case {
    uint32_t win32;
    KeyManagerResult result;
  };
  const Case cases[] = {
      {0, 0},
      {3, 0x83000001},           // path not found
      {5, 0x83000002},           // access denied
      {32, 0x83000003},          // sharing violation
      {86, 0x81000051},          // invalid password: as SKF PIN_INVALID
      {87, 0x81000004},          // invalid parameter
      {145, 0x83000004},         // folder not empty
      {2, 0x81000006},           // file not found has no entry of its own
      {183, 0x81000006},
      {0x80070005, 0x83000002},  // the HRESULT form of a Win32 code maps as the code
      {0x80070091, 0x83000004},
      {0x80070057, 0x81000004},
      {0x80070002, 0x81000006},
      {0x80080005, 0x81000006},  // another facility is not Win32
      {0x80090016, 0x81000006},  // NTE_BAD_KEYSET
      {0xFFFFFFFF, 0x81000006},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertWin32Error(c.win32), c.result) << std::hex << c.win32;
  }
  EXPECT_EQ(ConvertWin32Error(86), KMR_SKF_PIN_INVALID);
}

// Every failure code reads as a failed HRESULT at the scripting interface,
// and each range holds the codes its group names.
TEST(ResultCodes, RangesAndTopBit) {
  struct Range {
    KeyManagerResult first;
    KeyManagerResult last;
  };
  const Range ranges[] = {
      {KMR_UNKNOWN_ERROR, KMR_FILE_CREATE_FAILED},
      {KMR_SKF_GENRANDERR, KMR_SKF_TIMEOUTERR},
      {KMR_P11_SLOT_ID_INVALID, KMR_P11_VENDOR_DEFINED},
      {KMR_CERT_DECODE_FAILED, KMR_RSA_SIGNATURE_MISMATCH},
      {KMR_PATH_NOT_FOUND, KMR_FOLDER_NOT_EMPTY},
  };
  const KeyManagerResult expected[][2] = {
      {0x81000001, 0x8100001F}, {0x81000040, 0x81000066}, {0x81000080, 0x810000B7},
      {0x81000100, 0x8100010B}, {0x83000001, 0x83000004},
  };
  for (size_t i = 0; i < std::size(ranges); ++i) {
    EXPECT_EQ(ranges[i].first, expected[i][0]);
    EXPECT_EQ(ranges[i].last, expected[i][1]);
    EXPECT_NE(ranges[i].first & 0x80000000u, 0u);
  }
  EXPECT_EQ(KMR_FAILED, 0x81000006u);
  EXPECT_EQ(KMR_SKF_PIN_INVALID, 0x81000051u);
  EXPECT_EQ(KMR_P11_SIGNATURE_INVALID, 0x8100009Eu);
  EXPECT_EQ(KMR_ASN1_FAILED, 0x81000107u);
}

}  // namespace
}  // namespace tessmoor
