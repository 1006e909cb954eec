// libpemberx.so exports exactly the 91 SKF functions, and nothing else.
#include <gtest/gtest.h>

#include "dynamic_symbols.h"

#include <set>
#include <string>

namespace {

// The names the library must export; the tests below fix their number at 91.
const char* const kBuilt[] = {
    "SKF_EnumDev", "SKF_ConnectDev", "SKF_DisConnectDev", "SKF_Transmit", "SKF_CloseHandle",
    "SKF_GetDevState", "SKF_WaitForDevEvent", "SKF_CancelWaitForDevEvent", "SKF_GetDevInfo",
    "SKF_SetLabel", "SKF_LockDev", "SKF_UnlockDev", "SKF_DevAuth", "SKF_ChangeDevAuthKey",
    "SKF_GenRandom",
    "SKF_VerifyPIN", "SKF_ChangePIN", "SKF_UnblockPIN", "SKF_GetPINInfo", "SKF_ClearSecureState",
    "SKF_CreateApplication", "SKF_DeleteApplication", "SKF_OpenApplication",
    "SKF_EnumApplication", "SKF_CreateFile", "SKF_DeleteFile", "SKF_EnumFiles", "SKF_GetFileInfo",
    "SKF_ReadFile", "SKF_WriteFile",
    "SKF_CreateContainer", "SKF_DeleteContainer", "SKF_OpenContainer", "SKF_CloseContainer",
    "SKF_EnumContainer", "SKF_GetContainerType", "SKF_GetContainerInfo", "SKF_ImportCertificate",
    "SKF_ExportCertificate", "SKF_CloseApplication",
    "SKF_GenRSAKeyPair", "SKF_GenRSAKeyPairEx", "SKF_GenExtRSAKey", "SKF_ImportRSAKeyPair",
    "SKF_ImportRSAKeyPairEx", "SKF_RSASignData", "SKF_RSAVerify", "SKF_RSAVerifyEx",
    "SKF_RSAExportSessionKey", "SKF_RSAExportSessionKeyEx", "SKF_ExtRSAPubKeyOperation",
    "SKF_ExtRSAPriKeyOperation", "SKF_IntRSAPriKeyOperation",
    "SKF_SetSymmKey", "SKF_ImportSessionKey", "SKF_EncryptInit", "SKF_Encrypt",
    "SKF_EncryptUpdate", "SKF_EncryptFinal", "SKF_DecryptInit", "SKF_Decrypt",
    "SKF_DecryptUpdate", "SKF_DecryptFinal",
    "SKF_DigestInit", "SKF_Digest", "SKF_DigestUpdate", "SKF_DigestFinal", "SKF_MacInit",
    "SKF_Mac", "SKF_MacUpdate", "SKF_MacFinal",
    "SKF_ReadSealData", "SKF_WriteSealData",
    "SKF_GenECCKeyPair", "SKF_GenECCKeyPairEx", "SKF_GenExtECCKey", "SKF_ImportECCKeyPair",
    "SKF_ImportECCKeyPairEx", "SKF_ECCSignData", "SKF_ECCVerify", "SKF_ECCExportSessionKey",
    "SKF_IntECCDecrypt", "SKF_ExtECCEncrypt", "SKF_ExtECCDecrypt", "SKF_ExtECCSign",
    "SKF_ExtECCVerify", "SKF_GenerateAgreementDataWithECC",
    "SKF_GenerateAgreementDataAndKeyWithECC", "SKF_GenerateKeyWithECC", "SKF_ExportPublicKey",
    "SKF_ExportPublicKeyEx",
};

using velktest::DynamicSymbols;

// Without duplicates the set and the array have the same size. A repeated name would leave the set
// smaller than 91 while the array stays at 91.
TEST(PemberxSymbols, ListCoversEverySkfFunctionOnce) {
  const std::set<std::string> all(std::begin(kBuilt), std::end(kBuilt));
  EXPECT_EQ(all.size(), 91u);
  EXPECT_EQ(std::size(kBuilt), 91u);
}

// Set equality fails both for a listed function that is not exported and for any extra exported
// symbol.
TEST(PemberxSymbols, ExportsExactlyTheBuiltSkfFunctions) {
  const std::set<std::string> expected(std::begin(kBuilt), std::end(kBuilt));
  const std::set<std::string> exported = DynamicSymbols(PEMBERX_LIBRARY);
  // Checked first so that an unreadable library gives one clear message instead of a comparison
  // against 91 names.
  ASSERT_FALSE(exported.empty()) << "nm read nothing from " << PEMBERX_LIBRARY;
  EXPECT_EQ(exported, expected);
}

}  // namespace
