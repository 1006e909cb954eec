/*
 * Holds the card's whole command set as one constant table: a name, a class byte, an INS, a
 * framing shape and a handler for each command. It is handed out as a span. The shape controls
 * framing and later handling: card.cpp checks a non-zero Le against the answer size only for case2
 * and case4. A case4 row with Le 0x0010 and a 20-byte answer is therefore refused with
 * wrongLength. For shortCase2, the answer skips the 61xx/6Cxx delivery and goes out directly. A
 * row with a null handler is answered with insNotSupported.
 */
#include "command_table.h"

#include <array>

#include "agreement_commands.h"
#include "answer_procedures.h"
#include "application_commands.h"
#include "cipher_commands.h"
#include "container_commands.h"
#include "container_key_commands.h"
#include "device_commands.h"
#include "digest_commands.h"
#include "ecc_commands.h"
#include "file_commands.h"
#include "mac_commands.h"
#include "pin_commands.h"
#include "rsa_commands.h"
#include "seal_commands.h"

namespace tokensim {

namespace {

// This is the class byte of every row except four: three rows use kProtected and one uses kIso.
constexpr std::uint8_t kPlain = 0x80;
// Only COS_ChangeDevAuthKey, COS_ChangePin and COS_UnblockPin carry this class byte.
constexpr std::uint8_t kProtected = 0x84;  // data in the card's protected form
// Only GET RESPONSE carries this class byte. Its INS C0 is also the INS of COS_MacUpdate, and C0
// is the only INS held by two rows. A lookup that keys on INS alone would find either row, so the
// CLA has to be compared as well. A new row must not reuse an INS under the same class byte.
constexpr std::uint8_t kIso = 0x00;

// Every command of the set, dispatched by INS with the shape its row gives.
constexpr auto kCommands = std::to_array<CommandSpec>({
    // Device, PIN, application, file and container commands.
    {"COS_SetLabel", kPlain, 0x02, Shape::case3, &answerSetLabel},
    {"COS_GetDevInfo", kPlain, 0x04, Shape::case2, &answerGetDevInfo},
    {"COS_DevAuth", kPlain, 0x10, Shape::case3, &answerDevAuth},
    {"COS_ChangeDevAuthKey", kProtected, 0x12, Shape::case3, &answerChangeDevAuthKey},
    {"COS_GetPinInfo", kPlain, 0x14, Shape::case4, &answerGetPinInfo},
    {"COS_ChangePin", kProtected, 0x16, Shape::case3, &answerChangePin},
    {"COS_VerifyPin", kPlain, 0x18, Shape::case3, &answerVerifyPin},
    {"COS_UnblockPin", kProtected, 0x1A, Shape::case3, &answerUnblockPin},
    {"COS_ClearSecureState", kPlain, 0x1C, Shape::case3, &answerClearSecureState},
    {"COS_CreateApplication", kPlain, 0x20, Shape::case3, &answerCreateApplication},
    {"COS_EnumApplication", kPlain, 0x22, Shape::case2, &answerEnumApplication},
    {"COS_DeleteApplication", kPlain, 0x24, Shape::case3, &answerDeleteApplication},
    {"COS_OpenApplication", kPlain, 0x26, Shape::case4, &answerOpenApplication},
    {"COS_CreateFile", kPlain, 0x30, Shape::case3, &answerCreateFile},
    {"COS_DeleteFile", kPlain, 0x32, Shape::case3, &answerDeleteFile},
    {"COS_EnumFile", kPlain, 0x34, Shape::case2, &answerEnumFile},
    {"COS_GetFileInfo", kPlain, 0x36, Shape::case4, &answerGetFileInfo},
    {"COS_ReadFile", kPlain, 0x38, Shape::case4, &answerReadFile},
    {"COS_WriteFile", kPlain, 0x3A, Shape::case3, &answerWriteFile},
    {"COS_CreateContainer", kPlain, 0x40, Shape::case4, &answerCreateContainer},
    {"COS_OpenContainer", kPlain, 0x42, Shape::case4, &answerOpenContainer},
    {"COS_CloseContainer", kPlain, 0x44, Shape::case3, &answerCloseContainer},
    {"COS_EnumContainer", kPlain, 0x46, Shape::case4, &answerEnumContainer},
    {"COS_DeleteContainer", kPlain, 0x48, Shape::case3, &answerDeleteContainer},
    {"COS_GetContainerInfo", kPlain, 0x4A, Shape::case4, &answerGetContainerInfo},
    {"COS_ImportCertificate", kPlain, 0x4C, Shape::case3, &answerImportCertificate},
    {"COS_ExportCertificate", kPlain, 0x4E, Shape::case4, &answerExportCertificate},
    {"COS_GenRandom", kPlain, 0x50, Shape::case2, &answerGenRandom},
    // Cryptographic commands.
    {"COS_GenExtRSAKey", kPlain, 0x52, Shape::case4, &answerGenExtRSAKey},
    {"COS_GenRSAKeyPair", kPlain, 0x54, Shape::case4, &answerGenRSAKeyPair},
    {"COS_ImportRSAKeyPair", kPlain, 0x56, Shape::case3, &answerImportRSAKeyPair},
    {"COS_RSASignData", kPlain, 0x58, Shape::case4, &answerRSASignData},
    {"COS_RSAExportSessionKey", kPlain, 0x5A, Shape::case4, &answerRSAExportSessionKey},
    {"COS_RSAVerify", kPlain, 0x5E, Shape::case3, &answerRSAVerify},
    {"COS_ExtRSAPubKeyOperation", kPlain, 0x60, Shape::case4, &answerExtRSAPubKeyOperation},
    {"COS_ExtRSAPriKeyOperation", kPlain, 0x62, Shape::case4, &answerExtRSAPriKeyOperation},
    {"COS_GenECCKeyPair", kPlain, 0x70, Shape::case4, &answerGenECCKeyPair},
    {"COS_ImportECCKeyPair", kPlain, 0x72, Shape::case3, &answerImportECCKeyPair},
    {"COS_ECCSignData", kPlain, 0x74, Shape::case4, &answerECCSignData},
    {"COS_ECCVerify", kPlain, 0x76, Shape::case3, &answerECCVerify},
    {"COS_ECCExportSessionKey", kPlain, 0x78, Shape::case4, &answerECCExportSessionKey},
    {"COS_ExtECCEncrypt", kPlain, 0x7A, Shape::case4, &answerExtECCEncrypt},
    {"COS_ExtECCDecrypt", kPlain, 0x7C, Shape::case4, &answerExtECCDecrypt},
    {"COS_GenerateAgreementDataWithECC", kPlain, 0x82, Shape::case4, &answerGenerateAgreementDataWithECC},
    {"COS_GenerateAgreementDataAndKeyWithECC", kPlain, 0x84, Shape::case4, &answerGenerateAgreementDataAndKeyWithECC},
    {"COS_GenerateKeyWithECC", kPlain, 0x86, Shape::case4, &answerGenerateKeyWithECC},
    {"COS_ExportPublicKey", kPlain, 0x88, Shape::case4, &answerExportPublicKey},
    {"COS_ImportSessionKey", kPlain, 0xA0, Shape::case4, &answerImportSessionKey},
    {"COS_ImportSymmKey", kPlain, 0xA2, Shape::case4, &answerImportSymmKey},
    {"COS_EncryptInit", kPlain, 0xA4, Shape::case3, &answerEncryptInit},
    {"COS_Encrypt", kPlain, 0xA6, Shape::case4, &answerEncrypt},
    {"COS_EncryptUpdate", kPlain, 0xA8, Shape::case4, &answerEncryptUpdate},
    {"COS_EncryptFinal", kPlain, 0xAA, Shape::case4, &answerEncryptFinal},
    {"COS_DecryptInit", kPlain, 0xAC, Shape::case3, &answerDecryptInit},
    {"COS_Decrypt", kPlain, 0xAE, Shape::case4, &answerDecrypt},
    {"COS_DecryptUpdate", kPlain, 0xB0, Shape::case4, &answerDecryptUpdate},
    {"COS_DecryptFinal", kPlain, 0xB2, Shape::case4, &answerDecryptFinal},
    {"COS_DigestInit", kPlain, 0xB4, Shape::case3, &answerDigestInit},
    {"COS_Digest", kPlain, 0xB6, Shape::case4, &answerDigest},
    {"COS_DigestUpdate", kPlain, 0xB8, Shape::case3, &answerDigestUpdate},
    {"COS_DigestFinal", kPlain, 0xBA, Shape::case4, &answerDigestFinal},
    {"COS_MacInit", kPlain, 0xBC, Shape::case3, &answerMacInit},
    {"COS_Mac", kPlain, 0xBE, Shape::case4, &answerMac},
    {"COS_MacUpdate", kPlain, 0xC0, Shape::case3, &answerMacUpdate},
    {"COS_MacFinal", kPlain, 0xC2, Shape::case4, &answerMacFinal},
    {"COS_ImportRSAKeyPairEx", kPlain, 0xF1, Shape::case3, &answerImportRSAKeyPairEx},
    {"COS_ImportECCKeyPairEx", kPlain, 0xF2, Shape::case3, &answerImportECCKeyPairEx},
    {"COS_RSAPriDecrypt", kPlain, 0xF3, Shape::case4, &answerRSAPriDecrypt},
    {"COS_ECCPriDecrypt", kPlain, 0xF4, Shape::case4, &answerECCPriDecrypt},
    {"COS_GeneExtECCKey", kPlain, 0xF5, Shape::case4, &answerGeneExtECCKey},
    {"COS_GenRSAKeyPairEx", kPlain, 0xF6, Shape::case4, &answerGenRSAKeyPairEx},
    {"COS_GenECCKeyPairEx", kPlain, 0xF7, Shape::case4, &answerGenECCKeyPairEx},
    // Seal data: an eight-byte header of their own.
    {"COS_ReadSealData", kPlain, 0xDF, Shape::sealRead, &answerReadSealData},
    {"COS_WriteSealData", kPlain, 0xFE, Shape::sealWrite, &answerWriteSealData},
    // ISO/IEC 7816-4: the answer held back after 61xx. Shares INS C0 with
    // COS_MacUpdate; the CLA tells them apart.
    {"GET RESPONSE", kIso, 0xC0, Shape::shortCase2, &answerGetResponse},
});

}  // namespace

// The span views the constexpr array, which has static storage, so it stays valid for the whole
// run. Rows appear in the order they are written above.
std::span<const CommandSpec> commandTable() { return kCommands; }

}  // namespace tokensim
