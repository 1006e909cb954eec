// The token's command set as data: one descriptor per command with the
// name its failures are logged under, its class, instruction and shape.
#pragma once

#include <cstdint>
#include <string_view>

#include "cos/apdu.h"

namespace pemberx {

// Each command is one constexpr aggregate. Its fields are listed in the order used by the brace
// initialisers below, so `{"...", cla, ins, case}` leaves `alsoSuccess` at 0 and a fifth value
// sets it.
struct CommandDescriptor {
  // Every entry in the table ends with a period, and Name() depends on that. For example,
  // "COS_SetLabel." gives the name "COS_SetLabel".
  std::string_view logLine;  // "COS_<Name>.", the ERROR line of a refused command
  // Most entries use 0x80. ChangeDevAuthKey, ChangePin and UnblockPin use 0x84; these are the
  // commands whose data carries a protected key or a MAC. Transmit uses 0x00.
  std::uint8_t cla;
  // Each instruction byte appears once in this table, so it is enough to tell one command from
  // another.
  std::uint8_t ins;
  // The shape follows the ISO 7816-4 cases: case2 has no command data and expects an answer, case3
  // sends data and expects only a status word, and case4 does both.
  ApduCase apduCase;
  // 0 means no second status word. In this table only kCloseContainer sets one.
  std::uint16_t alsoSuccess = 0;  // a second status word that counts as 9000

  // The name is the log line without its last character, which is the trailing period.
  constexpr std::string_view Name() const { return logLine.substr(0, logLine.size() - 1); }
};

namespace cmd {
using enum ApduCase;

// Device, PIN, application, file and container commands.
inline constexpr CommandDescriptor kSetLabel{"COS_SetLabel.", 0x80, 0x02, case3};
// No command data, answer only. The output span is the only limit on the answer.
inline constexpr CommandDescriptor kGetDevInfo{"COS_GetDevInfo.", 0x80, 0x04, case2};
inline constexpr CommandDescriptor kDevAuth{"COS_DevAuth.", 0x80, 0x10, case3};
inline constexpr CommandDescriptor kChangeDevAuthKey{"COS_ChangeDevAuthKey.", 0x84, 0x12, case3};
// Sends the PIN type and application, and expects answer bytes back.
inline constexpr CommandDescriptor kGetPinInfo{"COS_GetPinInfo.", 0x80, 0x14, case4};
inline constexpr CommandDescriptor kChangePin{"COS_ChangePin.", 0x84, 0x16, case3};
inline constexpr CommandDescriptor kVerifyPin{"COS_VerifyPin.", 0x80, 0x18, case3};
inline constexpr CommandDescriptor kUnblockPin{"COS_UnblockPin.", 0x84, 0x1A, case3};
// Sends data but expects no answer.
inline constexpr CommandDescriptor kClearSecureState{"COS_ClearSecureState.", 0x80, 0x1C, case3};
inline constexpr CommandDescriptor kCreateApplication{"COS_CreateApplication.", 0x80, 0x20, case3};
inline constexpr CommandDescriptor kEnumApplication{"COS_EnumApplication.", 0x80, 0x22, case2};
inline constexpr CommandDescriptor kDeleteApplication{"COS_DeleteApplication.", 0x80, 0x24, case3};
// Case 4: the application name goes out and the card answers with data.
inline constexpr CommandDescriptor kOpenApplication{"COS_OpenApplication.", 0x80, 0x26, case4};
inline constexpr CommandDescriptor kCreateFile{"COS_CreateFile.", 0x80, 0x30, case3};
inline constexpr CommandDescriptor kDeleteFile{"COS_DeleteFile.", 0x80, 0x32, case3};
inline constexpr CommandDescriptor kEnumFile{"COS_EnumFile.", 0x80, 0x34, case2};
inline constexpr CommandDescriptor kGetFileInfo{"COS_GetFileInfo.", 0x80, 0x36, case4};
inline constexpr CommandDescriptor kReadFile{"COS_ReadFile.", 0x80, 0x38, case4};
inline constexpr CommandDescriptor kWriteFile{"COS_WriteFile.", 0x80, 0x3A, case3};
inline constexpr CommandDescriptor kCreateContainer{"COS_CreateContainer.", 0x80, 0x40, case4};
// Case 4, like CreateContainer: both return answer bytes to the caller.
inline constexpr CommandDescriptor kOpenContainer{"COS_OpenContainer.", 0x80, 0x42, case4};
// A container the card no longer knows (6A94) closes without complaint.
inline constexpr CommandDescriptor kCloseContainer{"COS_CloseContainer.", 0x80, 0x44, case3, 0x6A94};
inline constexpr CommandDescriptor kEnumContainer{"COS_EnumContainer.", 0x80, 0x46, case4};
inline constexpr CommandDescriptor kDeleteContainer{"COS_DeleteContainer.", 0x80, 0x48, case3};
inline constexpr CommandDescriptor kGetContainerInfo{"COS_GetContainerInfo.", 0x80, 0x4A, case4};
inline constexpr CommandDescriptor kImportCertificate{"COS_ImportCertificate.", 0x80, 0x4C, case3};
inline constexpr CommandDescriptor kExportCertificate{"COS_ExportCertificate.", 0x80, 0x4E, case4};
// Case 2: no data is sent, and the requested count is the only input, carried as Le.
inline constexpr CommandDescriptor kGenRandom{"COS_GenRandom.", 0x80, 0x50, case2};

// Cryptographic commands.
inline constexpr CommandDescriptor kGenExtRSAKey{"COS_GenExtRSAKey.", 0x80, 0x52, case4};
inline constexpr CommandDescriptor kGenRSAKeyPair{"COS_GenRSAKeyPair.", 0x80, 0x54, case4};
inline constexpr CommandDescriptor kImportRSAKeyPair{"COS_ImportRSAKeyPair.", 0x80, 0x56, case3};
inline constexpr CommandDescriptor kRSASignData{"COS_RSASignData.", 0x80, 0x58, case4};
inline constexpr CommandDescriptor kRSAExportSessionKey{"COS_RSAExportSessionKey.", 0x80, 0x5A, case4};
// Verification sends the key, data and signature. The result is the status word alone.
inline constexpr CommandDescriptor kRSAVerify{"COS_RSAVerify.", 0x80, 0x5E, case3};
inline constexpr CommandDescriptor kExtRSAPubKeyOperation{"COS_ExtRSAPubKeyOperation.", 0x80, 0x60, case4};
inline constexpr CommandDescriptor kExtRSAPriKeyOperation{"COS_ExtRSAPriKeyOperation.", 0x80, 0x62, case4};
inline constexpr CommandDescriptor kGenECCKeyPair{"COS_GenECCKeyPair.", 0x80, 0x70, case4};
inline constexpr CommandDescriptor kImportECCKeyPair{"COS_ImportECCKeyPair.", 0x80, 0x72, case3};
inline constexpr CommandDescriptor kECCSignData{"COS_ECCSignData.", 0x80, 0x74, case4};
inline constexpr CommandDescriptor kECCVerify{"COS_ECCVerify.", 0x80, 0x76, case3};
inline constexpr CommandDescriptor kECCExportSessionKey{"COS_ECCExportSessionKey.", 0x80, 0x78, case4};
inline constexpr CommandDescriptor kExtECCEncrypt{"COS_ExtECCEncrypt.", 0x80, 0x7A, case4};
inline constexpr CommandDescriptor kExtECCDecrypt{"COS_ExtECCDecrypt.", 0x80, 0x7C, case4};
// The three agreement commands are all case 4. Each sends key material and expects answer data.
inline constexpr CommandDescriptor kGenerateAgreementDataWithECC{"COS_GenerateAgreementDataWithECC.", 0x80, 0x82, case4};
inline constexpr CommandDescriptor kGenerateAgreementDataAndKeyWithECC{"COS_GenerateAgreementDataAndKeyWithECC.", 0x80, 0x84, case4};
inline constexpr CommandDescriptor kGenerateKeyWithECC{"COS_GenerateKeyWithECC.", 0x80, 0x86, case4};
inline constexpr CommandDescriptor kExportPublicKey{"COS_ExportPublicKey.", 0x80, 0x88, case4};
inline constexpr CommandDescriptor kImportSessionKey{"COS_ImportSessionKey.", 0x80, 0xA0, case4};
inline constexpr CommandDescriptor kImportSymmKey{"COS_ImportSymmKey.", 0x80, 0xA2, case4};
// Each Init command sends data only. The Update and Final commands that follow return data.
inline constexpr CommandDescriptor kEncryptInit{"COS_EncryptInit.", 0x80, 0xA4, case3};
inline constexpr CommandDescriptor kEncrypt{"COS_Encrypt.", 0x80, 0xA6, case4};
inline constexpr CommandDescriptor kEncryptUpdate{"COS_EncryptUpdate.", 0x80, 0xA8, case4};
inline constexpr CommandDescriptor kEncryptFinal{"COS_EncryptFinal.", 0x80, 0xAA, case4};
inline constexpr CommandDescriptor kDecryptInit{"COS_DecryptInit.", 0x80, 0xAC, case3};
inline constexpr CommandDescriptor kDecrypt{"COS_Decrypt.", 0x80, 0xAE, case4};
inline constexpr CommandDescriptor kDecryptUpdate{"COS_DecryptUpdate.", 0x80, 0xB0, case4};
inline constexpr CommandDescriptor kDecryptFinal{"COS_DecryptFinal.", 0x80, 0xB2, case4};
inline constexpr CommandDescriptor kDigestInit{"COS_DigestInit.", 0x80, 0xB4, case3};
inline constexpr CommandDescriptor kDigest{"COS_Digest.", 0x80, 0xB6, case4};
// Unlike EncryptUpdate and DecryptUpdate, a digest update returns nothing, so it is case 3.
inline constexpr CommandDescriptor kDigestUpdate{"COS_DigestUpdate.", 0x80, 0xB8, case3};
inline constexpr CommandDescriptor kDigestFinal{"COS_DigestFinal.", 0x80, 0xBA, case4};
inline constexpr CommandDescriptor kMacInit{"COS_MacInit.", 0x80, 0xBC, case3};
inline constexpr CommandDescriptor kMac{"COS_Mac.", 0x80, 0xBE, case4};
// As with DigestUpdate, feeding more MAC data returns no bytes.
inline constexpr CommandDescriptor kMacUpdate{"COS_MacUpdate.", 0x80, 0xC0, case3};
inline constexpr CommandDescriptor kMacFinal{"COS_MacFinal.", 0x80, 0xC2, case4};
// The "Ex" variants sit together at F1 to F7, away from their older counterparts.
inline constexpr CommandDescriptor kImportRSAKeyPairEx{"COS_ImportRSAKeyPairEx.", 0x80, 0xF1, case3};
inline constexpr CommandDescriptor kImportECCKeyPairEx{"COS_ImportECCKeyPairEx.", 0x80, 0xF2, case3};
inline constexpr CommandDescriptor kRSAPriDecrypt{"COS_RSAPriDecrypt.", 0x80, 0xF3, case4};
inline constexpr CommandDescriptor kECCPriDecrypt{"COS_ECCPriDecrypt.", 0x80, 0xF4, case4};
inline constexpr CommandDescriptor kGeneExtECCKey{"COS_GeneExtECCKey.", 0x80, 0xF5, case4};
inline constexpr CommandDescriptor kGenRSAKeyPairEx{"COS_GenRSAKeyPairEx.", 0x80, 0xF6, case4};
inline constexpr CommandDescriptor kGenECCKeyPairEx{"COS_GenECCKeyPairEx.", 0x80, 0xF7, case4};

// Seal data: an 8-byte header of their own (80 INS offset(4) length(2)).
inline constexpr CommandDescriptor kReadSealData{"COS_ReadSealData.", 0x80, 0xDF, case2};
// Reading is case 2 and writing is case 3, at instructions DF and FE.
inline constexpr CommandDescriptor kWriteSealData{"COS_WriteSealData.", 0x80, 0xFE, case3};
// The caller's bytes, unchanged.
inline constexpr CommandDescriptor kTransmit{"COS_Transmit.", 0x00, 0x00, case4};
}  // namespace cmd

}  // namespace pemberx
