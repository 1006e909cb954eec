// The exact bytes each command puts on the wire.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string_view>

#include "cos/commands.h"
#include "fake_card.h"

namespace pemberx {
namespace {

using testing::Bytes;
using testing::Card;
using testing::Cat;
using testing::Hex;
using testing::Rep;

// The fake transport ignores the handle it receives, so this value is never checked.
constexpr CardHandle kCard = 0x2A;

// Returns 32 copies of b; the distinct fill bytes make each field easy to spot in a failing frame.
std::array<std::uint8_t, 32> Fill32(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return a;
}
Bytes B(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }
// Copies the characters without a terminator, because names go on the wire at their bare length,
// as TOKEN with Lc 05. CreateFile is the exception: it pads tokendb with 25 zeros to a 32-byte
// field. Then come the size 8192 (00 20 00 00) and two more little-endian values, for Lc 44 (2C).
Bytes T(std::string_view s) { return Bytes(s.begin(), s.end()); }

// kRef begins with kApp's bytes and kKey with kRef's. A reference therefore appears in command
// data as 12 34 00 07, and a key reference as 12 34 00 07 00 09, in declaration order.
const AppID kApp{0x12, 0x34};
const Ref4 kRef{0x12, 0x34, 0x00, 0x07};
const KeyRef kKey{0x12, 0x34, 0x00, 0x07, 0x00, 0x09};
const auto kX = Fill32(0x11);
const auto kY = Fill32(0x22);
const auto kHash = Fill32(0x33);
// Passed wherever a 32-byte input is needed. ECCSignData's Lc 24 (36) is the 4-byte reference plus
// these 32 bytes, with P1 02.
const auto kD32 = Fill32(0x44);
const auto kX2 = Fill32(0x66);
// Three bytes, so with the 6-byte kKey the symmetric commands have Lc 09. Encrypt asks for Le 0x13
// = 3 + 16, and Decrypt for Le 3.
const Bytes kData = Hex("D1 D2 D3");
// Three bytes, so ciphertext lengths read 03 00 00 00. In ECCPriDecrypt 509 zero bytes follow the
// cipher, giving 512 bytes for ciphertext. That makes Lc 4 + 100 + 512 = 616 (02 68), and Le is
// the ciphertext length 0003.
const Bytes kCipher = Hex("C1 C2 C3");
// With 1024 bits this 128-byte modulus sets ExtRSAPubKeyOperation's Le to 0080, which is bits/8.
// Its Lc 8F (143) is 136 + 4 + 3, and RSAVerify adds a signature length and two bytes to reach 95
// (149).
const Bytes kModulus = Rep(0x55, 128);
// The exponent goes on the wire as these four bytes unchanged, unlike the length fields, which are
// little-endian.
const std::array<std::uint8_t, 4> kExponent{0x00, 0x01, 0x00, 0x01};
const std::array<std::uint8_t, 4> kMac{0x4D, 0x41, 0x43, 0x21};
const Bytes kIv = Rep(0x1F, 16);

// Each structure below is checked against its hand-built wire form that follows.
const EccPublicKey kEpub{256, kX, kY};
const EccPublicKey kEpub2{256, kX2, kY};
const EccCipher kEciph{kX, kY, kHash, kCipher};
const RsaPublicKey kRpub{1024, kModulus, kExponent};
const BlockParam kParam{0x401, kIv, 1, 0};

// Card forms as they must appear in command data.
const Bytes kEpubBytes = Cat({Hex("00 01 00 00"), B(kX), B(kY)});
// A public key is 68 bytes: the bit length 256 as a little-endian 32-bit value (00 01 00 00), then
// X and Y. kEpubBytes and kEpub2Bytes differ only in X.
const Bytes kEpub2Bytes = Cat({Hex("00 01 00 00"), B(kX2), B(kY)});
// 103 bytes: X, Y and the hash, 32 bytes each, then the ciphertext length 3 as 03 00 00 00, then
// the ciphertext.
const Bytes kEciphBytes = Cat({B(kX), B(kY), B(kHash), Hex("03 00 00 00"), kCipher});
// 136 bytes: 1024 little-endian (00 04 00 00), the 128-byte modulus, then the exponent as is.
const Bytes kRpubBytes = Cat({Hex("00 04 00 00"), kModulus, Hex("00 01 00 01")});
// 32 bytes: 0x401 little-endian, the IV length 16 as 10 00 00 00, the 16 IV bytes, then 1 and 0 as
// little-endian 32-bit values.
const Bytes kParamBytes = Cat({Hex("01 04 00 00 10 00 00 00"), kIv, Hex("01 00 00 00 00 00 00 00")});

// One command under test. send calls a COS wrapper with the 4096-byte output and length that the
// loop supplies, and expected is the full frame the fake transport must record.
struct CommandCase {
  const char* name;
  // Lambdas for commands that return nothing ignore both parameters.
  std::function<std::uint32_t(Out, std::uint32_t&)> send;
  Bytes expected;
};

// Builds the table afresh on each call. The large inputs are function-local statics, built once,
// so the capture-less lambdas can refer to them.
std::vector<CommandCase> Cases() {
  // 16 bytes for VerifyPin, whose Lc 12 (18) is the 2-byte kApp plus this block. ChangePin's 26
  // (38) and UnblockPin's 16 (22) instead add a 32- or 16-byte block and the 4-byte kMac.
  static const std::array<std::uint8_t, 16> pinBlock = [] {
    std::array<std::uint8_t, 16> a{};
    a.fill(0xB1);
    return a;
  }();
  // 80 bytes counting 0 to 79, giving CreateApplication's Lc 50; they are sent unchanged after the
  // header.
  static const std::array<std::uint8_t, 80> appRecord = [] {
    std::array<std::uint8_t, 80> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i);
    return a;
  }();
  // 1160 bytes, so ImportRSAKeyPairEx's Lc is 4 + 1160 = 1164, or 04 8C.
  static const std::array<std::uint8_t, 1160> rsaPrivate = [] {
    std::array<std::uint8_t, 1160> a{};
    a.fill(0x77);
    return a;
  }();
  // ImportCertificate's Lc 1009 (03 F1) is the 4-byte reference, a 1-byte flag, the length 1000 as
  // E8 03 00 00, and the 1000 bytes.
  static const Bytes cert1000 = Rep(0xCE, 1000);
  static const Bytes wrapped128 = Rep(0x9A, 128);
  static const Bytes p1 = Rep(0xA1, 64), p2 = Rep(0xA2, 64), e1 = Rep(0xA3, 64),
                     e2 = Rep(0xA4, 64), co = Rep(0xA5, 64);
  // ExtRSAPriKeyOperation sends the bits little-endian, these five 64-byte parts, then the data
  // length and data: 4 + 320 + 4 + 3 = 331, Lc 01 4B.
  static const RsaCrtKey crt{1024, p1, p2, e1, e2, co};
  // With kEpubBytes and the length 10 00 00 00, DigestInit's data is 68 + 4 + 16 = 88 bytes, Lc
  // 58.
  static const Bytes id16 = Rep(0x1D, 16);

  // Every frame except seal data and pass-through is extended: CLA, INS, P1, P2, 00, a big-endian
  // two-byte Lc with the data, then a big-endian Le when the command reads. Values inside the data
  // are little-endian, while Lc, Le, RSA key-generation bit counts and seal-data fields are
  // big-endian. Seal data uses a bare 8-byte header: CLA, INS, a 4-byte offset and a 2-byte
  // length, with no 00 marker.
  return {
      // Device.
      {"SetLabel", [](Out, std::uint32_t&) { return COS_SetLabel(kCard, "TOKEN"); },
       Cat({Hex("80 02 00 00 00 00 05"), T("TOKEN")})},
      {"GetDevInfo", [](Out o, std::uint32_t& n) { return COS_GetDevInfo(kCard, o, n); },
       Hex("80 04 00 00 00 00 00")},
      {"DevAuth", [](Out, std::uint32_t&) { return COS_DevAuth(kCard, Rep(0xDA, 16)); },
       Cat({Hex("80 10 00 00 00 00 10"), Rep(0xDA, 16)})},
      {"ChangeDevAuthKey (CLA 84)",
       [](Out, std::uint32_t&) { return COS_ChangeDevAuthKey(kCard, Rep(0xDB, 36)); },
       Cat({Hex("84 12 00 00 00 00 24"), Rep(0xDB, 36)})},
      {"GenRandom 8", [](Out o, std::uint32_t& n) { return COS_GenRandom(kCard, 8, o, n); },
       Hex("80 50 00 00 00 00 08")},
      // PINs.
      {"GetPinInfo user",
       [](Out o, std::uint32_t& n) { return COS_GetPinInfo(kCard, 1, kApp, o, n); },
       Hex("80 14 00 01 00 00 02 12 34 00 03")},
      {"VerifyPin user",
       [](Out, std::uint32_t&) { return COS_VerifyPin(kCard, 1, kApp, pinBlock); },
       Cat({Hex("80 18 00 01 00 00 12 12 34"), Rep(0xB1, 16)})},
      {"ChangePin admin (CLA 84)",
       [](Out, std::uint32_t&) { return COS_ChangePin(kCard, 0, kApp, Rep(0xB2, 32), kMac); },
       Cat({Hex("84 16 00 00 00 00 26 12 34"), Rep(0xB2, 32), B(kMac)})},
      {"UnblockPin (CLA 84)",
       [](Out, std::uint32_t&) { return COS_UnblockPin(kCard, kApp, Rep(0xB3, 16), kMac); },
       Cat({Hex("84 1A 00 00 00 00 16 12 34"), Rep(0xB3, 16), B(kMac)})},
      {"ClearSecureState", [](Out, std::uint32_t&) { return COS_ClearSecureState(kCard, kApp); },
       Hex("80 1C 00 00 00 00 02 12 34")},
      // Applications and files.
      {"CreateApplication",
       [](Out, std::uint32_t&) { return COS_CreateApplication(kCard, appRecord); },
       Cat({Hex("80 20 00 00 00 00 50"), B(appRecord)})},
      {"EnumApplication", [](Out o, std::uint32_t& n) { return COS_EnumApplication(kCard, o, n); },
       Hex("80 22 00 00 00 00 00")},
      {"DeleteApplication",
       [](Out, std::uint32_t&) { return COS_DeleteApplication(kCard, "VELK_APP"); },
       Cat({Hex("80 24 00 00 00 00 08"), T("VELK_APP")})},
      {"OpenApplication (case 4, Le 000A)",
       [](Out o, std::uint32_t& n) { return COS_OpenApplication(kCard, "VELK_APP", o, n); },
       Cat({Hex("80 26 00 00 00 00 08"), T("VELK_APP"), Hex("00 0A")})},
      {"CreateFile",
       [](Out, std::uint32_t&) { return COS_CreateFile(kCard, kApp, "tokendb", 8192, 0xFF, 0x10); },
       Cat({Hex("80 30 12 34 00 00 2C"), T("tokendb"), Rep(0, 25),
            Hex("00 20 00 00 FF 00 00 00 10 00 00 00")})},
      {"DeleteFile", [](Out, std::uint32_t&) { return COS_DeleteFile(kCard, kApp, "tokendb"); },
       Cat({Hex("80 32 12 34 00 00 07"), T("tokendb")})},
      {"EnumFile", [](Out o, std::uint32_t& n) { return COS_EnumFile(kCard, kApp, o, n); },
       Hex("80 34 12 34 00 00 00")},
      {"GetFileInfo",
       [](Out o, std::uint32_t& n) { return COS_GetFileInfo(kCard, kApp, "tokendb", o, n); },
       Cat({Hex("80 36 12 34 00 00 07"), T("tokendb"), Hex("00 00")})},
      {"ReadFile: little-endian 16-bit fields, Le the size",
       [](Out o, std::uint32_t& n) {
         // Offset 0x0102 and size 0x0304 go into the data as 02 01 and 04 03. The name length 07
         // 00 and the name follow: Lc 2 + 2 + 2 + 2 + 7 = 15. The size reappears big-endian as Le
         // 03 04. WriteFile below drops the size and puts the data length 03 00 before the data,
         // reaching Lc 18 (12).
         return COS_ReadFile(kCard, kApp, "tokendb", 0x0102, 0x0304, o, n);
       },
       Cat({Hex("80 38 00 00 00 00 0F 12 34 02 01 04 03 07 00"), T("tokendb"), Hex("03 04")})},
      {"WriteFile: little-endian 16-bit fields",
       [](Out, std::uint32_t&) { return COS_WriteFile(kCard, kApp, "tokendb", 0x0102, kData); },
       Cat({Hex("80 3A 00 00 00 00 12 12 34 02 01 07 00"), T("tokendb"), Hex("03 00"), kData})},
      // Containers and certificates.
      {"CreateContainer",
       [](Out o, std::uint32_t& n) { return COS_CreateContainer(kCard, kApp, "c1", o, n); },
       Cat({Hex("80 40 00 00 00 00 04 12 34"), T("c1"), Hex("00 02")})},
      {"OpenContainer",
       [](Out o, std::uint32_t& n) { return COS_OpenContainer(kCard, kApp, "c1", o, n); },
       Cat({Hex("80 42 00 00 00 00 04 12 34"), T("c1"), Hex("00 02")})},
      {"CloseContainer", [](Out, std::uint32_t&) { return COS_CloseContainer(kCard, kRef); },
       Hex("80 44 00 00 00 00 04 12 34 00 07")},
      {"EnumContainer", [](Out o, std::uint32_t& n) { return COS_EnumContainer(kCard, kApp, o, n); },
       Hex("80 46 00 00 00 00 02 12 34 00 00")},
      {"DeleteContainer", [](Out, std::uint32_t&) { return COS_DeleteContainer(kCard, kApp, "c1"); },
       Cat({Hex("80 48 00 00 00 00 04 12 34"), T("c1")})},
      {"GetContainerInfo",
       [](Out o, std::uint32_t& n) { return COS_GetContainerInfo(kCard, kApp, "c1", o, n); },
       Cat({Hex("80 4A 00 00 00 00 04 12 34"), T("c1"), Hex("00 0B")})},
      {"ImportCertificate of 1000 bytes: Lc 1009",
       [](Out, std::uint32_t&) { return COS_ImportCertificate(kCard, kRef, 1, cert1000); },
       Cat({Hex("80 4C 00 00 00 03 F1 12 34 00 07 01 E8 03 00 00"), cert1000})},
      {"ExportCertificate: the flag's low byte in P1",
       [](Out o, std::uint32_t& n) { return COS_ExportCertificate(kCard, 0x101, kRef, o, n); },
       Hex("80 4E 01 00 00 00 04 12 34 00 07 00 00")},
      // RSA.
      {"GenExtRSAKey 1024", [](Out o, std::uint32_t& n) { return COS_GenExtRSAKey(kCard, 1024, o, n); },
       Hex("80 52 00 00 00 00 02 04 00 02 44")},
      {"GenExtRSAKey 2048", [](Out o, std::uint32_t& n) { return COS_GenExtRSAKey(kCard, 2048, o, n); },
       Hex("80 52 00 00 00 00 02 08 00 04 84")},
      {"GenRSAKeyPair 2048: big-endian bits, Le bits/8+4",
       [](Out o, std::uint32_t& n) { return COS_GenRSAKeyPair(kCard, kRef, 2048, o, n); },
       Hex("80 54 00 00 00 00 06 12 34 00 07 08 00 01 04")},
      {"GenRSAKeyPairEx 1024 signing",
       [](Out o, std::uint32_t& n) { return COS_GenRSAKeyPairEx(kCard, 1, kRef, 1024, o, n); },
       Hex("80 F6 00 01 00 00 06 12 34 00 07 04 00 00 84")},
      {"ImportRSAKeyPair: four zero bytes between the parts",
       [](Out, std::uint32_t&) {
         // Lc 25 (19) is made of the 4-byte reference, 0x401 as 01 04 00 00, and the length 2 with
         // its two bytes. Four zero bytes follow, then the length 3 with its three bytes.
         return COS_ImportRSAKeyPair(kCard, kRef, 0x401, Hex("57 58"), Hex("E1 E2 E3"));
       },
       Hex("80 56 00 00 00 00 19 12 34 00 07 01 04 00 00 02 00 00 00 57 58 00 00 00 00"
           " 03 00 00 00 E1 E2 E3")},
      {"ImportRSAKeyPairEx",
       [](Out, std::uint32_t&) { return COS_ImportRSAKeyPairEx(kCard, 0, kRef, rsaPrivate); },
       Cat({Hex("80 F1 00 00 00 04 8C 12 34 00 07"), B(rsaPrivate)})},
      {"RSASignData", [](Out o, std::uint32_t& n) { return COS_RSASignData(kCard, kRef, kData, o, n); },
       Cat({Hex("80 58 02 02 00 00 07 12 34 00 07"), kData, Hex("00 00")})},
      {"RSAVerify",
       [](Out, std::uint32_t&) { return COS_RSAVerify(kCard, kRpub, kData, Hex("5A 5B")); },
       Cat({Hex("80 5E 02 02 00 00 95"), kRpubBytes, Hex("03 00 00 00"), kData,
            Hex("02 00 00 00 5A 5B")})},
      {"RSAExportSessionKey",
       [](Out o, std::uint32_t& n) { return COS_RSAExportSessionKey(kCard, kRef, 0x401, kRpub, o, n); },
       Cat({Hex("80 5A 00 00 00 00 90 12 34 00 07 01 04 00 00"), kRpubBytes, Hex("00 00")})},
      {"ExtRSAPubKeyOperation: Le bits/8",
       [](Out o, std::uint32_t& n) { return COS_ExtRSAPubKeyOperation(kCard, kRpub, kData, o, n); },
       Cat({Hex("80 60 00 00 00 00 8F"), kRpubBytes, Hex("03 00 00 00"), kData, Hex("00 80")})},
      {"ExtRSAPriKeyOperation",
       [](Out o, std::uint32_t& n) { return COS_ExtRSAPriKeyOperation(kCard, crt, kData, o, n); },
       Cat({Hex("80 62 00 00 00 01 4B 00 04 00 00"), p1, p2, e1, e2, co, Hex("03 00 00 00"), kData,
            Hex("00 00")})},
      {"RSAPriDecrypt 2048",
       [](Out o, std::uint32_t& n) { return COS_RSAPriDecrypt(kCard, 1, kRef, 2048, kData, o, n); },
       Cat({Hex("80 F3 00 01 00 00 07 12 34 00 07"), kData, Hex("01 00")})},
      // SM2.
      {"GenECCKeyPair", [](Out o, std::uint32_t& n) { return COS_GenECCKeyPair(kCard, kRef, 256, o, n); },
       Hex("80 70 00 00 00 00 08 12 34 00 07 00 01 00 00 00 40")},
      {"GenECCKeyPairEx exchange",
       [](Out o, std::uint32_t& n) { return COS_GenECCKeyPairEx(kCard, 0, kRef, 256, o, n); },
       Hex("80 F7 00 00 00 00 08 12 34 00 07 00 01 00 00 00 40")},
      {"GeneExtECCKey: case 4 without data",
       [](Out o, std::uint32_t& n) { return COS_GeneExtECCKey(kCard, o, n); },
       Hex("80 F5 00 00 00 00 00 00 00")},
      {"ImportECCKeyPair",
       [](Out, std::uint32_t&) {
         // Lc 223 (DF) is the 4-byte reference and a 12-byte header ending in 0x401 and 256
         // little-endian. The 103-byte cipher comes next, then the 68-byte public key, the private
         // length 32 (20 00 00 00) and the 32-byte scalar. The cipher precedes the public key even
         // though the initializer lists the key first.
         return COS_ImportECCKeyPair(kCard, kRef, {0x401, 256, kEpub, kEciph, kD32});
       },
       Cat({Hex("80 72 00 00 00 00 DF 12 34 00 07 00 04 02 00 01 04 00 00 00 01 00 00"), kEciphBytes,
            Hex("00 01 00 00"), B(kX), B(kY), Hex("20 00 00 00"), B(kD32)})},
      {"ImportECCKeyPairEx",
       [](Out, std::uint32_t&) { return COS_ImportECCKeyPairEx(kCard, 1, kRef, kEpub, kD32); },
       Cat({Hex("80 F2 00 01 00 00 68 12 34 00 07"), kEpubBytes, B(kD32)})},
      {"ECCSignData", [](Out o, std::uint32_t& n) { return COS_ECCSignData(kCard, kRef, kD32, o, n); },
       Cat({Hex("80 74 02 00 00 00 24 12 34 00 07"), B(kD32), Hex("00 00")})},
      {"ECCVerify", [](Out, std::uint32_t&) { return COS_ECCVerify(kCard, kEpub, kData, kHash, kD32); },
       Cat({Hex("80 76 00 00 00 00 8B"), kEpubBytes, Hex("03 00 00 00"), kData, B(kHash), B(kD32)})},
      {"ECCExportSessionKey",
       [](Out o, std::uint32_t& n) { return COS_ECCExportSessionKey(kCard, kRef, kEpub, 0x401, o, n); },
       Cat({Hex("80 78 00 00 00 00 4C 12 34 00 07"), kEpubBytes, Hex("01 04 00 00 00 00")})},
      {"ExtECCEncrypt", [](Out o, std::uint32_t& n) { return COS_ExtECCEncrypt(kCard, kEpub, kData, o, n); },
       Cat({Hex("80 7A 00 00 00 00 4B"), kEpubBytes, Hex("03 00 00 00"), kData, Hex("00 00")})},
      {"ExtECCDecrypt",
       [](Out o, std::uint32_t& n) { return COS_ExtECCDecrypt(kCard, 256, kD32, kEciph, o, n); },
       Cat({Hex("80 7C 00 00 00 00 8B 00 01 00 00"), B(kD32), kEciphBytes, Hex("00 00")})},
      {"ECCPriDecrypt: Lc 0268, Le CipherLen",
       [](Out o, std::uint32_t& n) { return COS_ECCPriDecrypt(kCard, 1, kRef, kEciph, o, n); },
       Cat({Hex("80 F4 00 01 00 02 68 12 34 00 07"), kEciphBytes, Rep(0, 509), Hex("00 03")})},
      {"GenerateAgreementDataWithECC",
       [](Out o, std::uint32_t& n) { return COS_GenerateAgreementDataWithECC(kCard, kRef, 0x401, o, n); },
       Hex("80 82 00 00 00 00 08 12 34 00 07 01 04 00 00 00 00")},
      {"GenerateAgreementDataAndKeyWithECC: sponsor's ID first",
       [](Out o, std::uint32_t& n) {
         // Lc 157 (9D) is the 4-byte reference, 0x401, and both 68-byte public keys in argument
         // order. Each ID then follows behind its little-endian length, S1 (2) before ID3 (3).
         return COS_GenerateAgreementDataAndKeyWithECC(kCard, kRef, 0x401, kEpub, kEpub2, T("S1"),
                                                       T("ID3"), o, n);
       },
       Cat({Hex("80 84 00 00 00 00 9D 12 34 00 07 01 04 00 00"), kEpubBytes, kEpub2Bytes,
            Hex("02 00 00 00"), T("S1"), Hex("03 00 00 00"), T("ID3"), Hex("00 00")})},
      {"GenerateKeyWithECC: Le 0004",
       [](Out o, std::uint32_t& n) {
         // The 3-byte R12 and the 2-byte S1 swap sizes with the previous case, so Lc stays 9D.
         return COS_GenerateKeyWithECC(kCard, kRef, 0x401, kEpub, kEpub2, T("R12"), T("S1"), o, n);
       },
       Cat({Hex("80 86 00 00 00 00 9D 12 34 00 07 01 04 00 00"), kEpubBytes, kEpub2Bytes,
            Hex("03 00 00 00"), T("R12"), Hex("02 00 00 00"), T("S1"), Hex("00 04")})},
      {"ExportPublicKey signing: P1 00",
       [](Out o, std::uint32_t& n) { return COS_ExportPublicKey(kCard, true, kRef, o, n); },
       Hex("80 88 00 00 00 00 04 12 34 00 07 00 00")},
      {"ExportPublicKey exchange: P1 01",
       [](Out o, std::uint32_t& n) { return COS_ExportPublicKey(kCard, false, kRef, o, n); },
       Hex("80 88 01 00 00 00 04 12 34 00 07 00 00")},
      // Session keys and ciphers.
      {"ImportSessionKey of 128 wrapped bytes: 140 data bytes",
       [](Out o, std::uint32_t& n) {
         // Lc 140 (8C) is the 4-byte reference, 0x401, the wrapped length 128 as 80 00 00 00, and
         // the 128 bytes.
         return COS_ImportSessionKey(kCard, kRef, 0x401, 128, wrapped128, o, n);
       },
       Cat({Hex("80 A0 00 00 00 00 8C 12 34 00 07 01 04 00 00 80 00 00 00"), wrapped128,
            Hex("00 02")})},
      {"ImportSymmKey",
       [](Out o, std::uint32_t& n) { return COS_ImportSymmKey(kCard, Rep(0x6B, 16), o, n); },
       Cat({Hex("80 A2 00 00 00 00 10"), Rep(0x6B, 16), Hex("00 02")})},
      {"EncryptInit: KeyRef and the block parameters little-endian",
       [](Out, std::uint32_t&) { return COS_EncryptInit(kCard, kKey, kParam); },
       Cat({Hex("80 A4 00 00 00 00 26"), B(kKey), kParamBytes})},
      {"Encrypt: Le the data length and one block (padding)",
       [](Out o, std::uint32_t& n) { return COS_Encrypt(kCard, kKey, kData, o, n); },
       Cat({Hex("80 A6 00 00 00 00 09"), B(kKey), kData, Hex("00 13")})},
      {"EncryptUpdate: Le the data length and one held block",
       [](Out o, std::uint32_t& n) { return COS_EncryptUpdate(kCard, kKey, kData, o, n); },
       Cat({Hex("80 A8 00 00 00 00 09"), B(kKey), kData, Hex("00 13")})},
      {"EncryptFinal", [](Out o, std::uint32_t& n) { return COS_EncryptFinal(kCard, kKey, o, n); },
       Cat({Hex("80 AA 00 00 00 00 06"), B(kKey), Hex("00 00")})},
      {"DecryptInit", [](Out, std::uint32_t&) { return COS_DecryptInit(kCard, kKey, kParam); },
       Cat({Hex("80 AC 00 00 00 00 26"), B(kKey), kParamBytes})},
      {"Decrypt", [](Out o, std::uint32_t& n) { return COS_Decrypt(kCard, kKey, kData, o, n); },
       Cat({Hex("80 AE 00 00 00 00 09"), B(kKey), kData, Hex("00 03")})},
      {"DecryptUpdate: Le 0000",
       [](Out o, std::uint32_t& n) { return COS_DecryptUpdate(kCard, kKey, kData, o, n); },
       Cat({Hex("80 B0 00 00 00 00 09"), B(kKey), kData, Hex("00 00")})},
      {"DecryptFinal", [](Out o, std::uint32_t& n) { return COS_DecryptFinal(kCard, kKey, o, n); },
       Cat({Hex("80 B2 00 00 00 00 06"), B(kKey), Hex("00 00")})},
      // Digests and MACs.
      {"DigestInit SHA-1", [](Out, std::uint32_t&) { return COS_DigestInit(kCard, 2); },
       Hex("80 B4 00 02 00 00 00")},
      {"DigestInit SM3 with a key and a 16-byte ID: 88 bytes",
       [](Out, std::uint32_t&) { return COS_DigestInit(kCard, 1, kEpub, id16); },
       Cat({Hex("80 B4 00 01 00 00 58"), kEpubBytes, Hex("10 00 00 00"), id16})},
      {"Digest", [](Out o, std::uint32_t& n) { return COS_Digest(kCard, kData, 32, o, n); },
       Cat({Hex("80 B6 00 00 00 00 03"), kData, Hex("00 20")})},
      {"DigestUpdate", [](Out, std::uint32_t&) { return COS_DigestUpdate(kCard, kData); },
       Cat({Hex("80 B8 00 00 00 00 03"), kData})},
      {"DigestFinal", [](Out o, std::uint32_t& n) { return COS_DigestFinal(kCard, 20, o, n); },
       Hex("80 BA 00 00 00 00 00 00 14")},
      {"MacInit", [](Out, std::uint32_t&) { return COS_MacInit(kCard, kKey, kParam); },
       Cat({Hex("80 BC 00 00 00 00 26"), B(kKey), kParamBytes})},
      {"Mac", [](Out o, std::uint32_t& n) { return COS_Mac(kCard, kKey, kData, 16, o, n); },
       Cat({Hex("80 BE 00 00 00 00 09"), B(kKey), kData, Hex("00 10")})},
      {"MacUpdate", [](Out, std::uint32_t&) { return COS_MacUpdate(kCard, kKey, kData); },
       Cat({Hex("80 C0 00 00 00 00 09"), B(kKey), kData})},
      {"MacFinal", [](Out o, std::uint32_t& n) { return COS_MacFinal(kCard, kKey, 8, o, n); },
       Cat({Hex("80 C2 00 00 00 00 06"), B(kKey), Hex("00 08")})},
      // Seal data: the 8-byte header.
      {"ReadSealData length", [](Out o, std::uint32_t& n) { return COS_ReadSealData(kCard, 0, 2, o, n); },
       Hex("80 DF 00 00 00 00 00 02")},
      {"ReadSealData: offset and length big-endian",
       [](Out o, std::uint32_t& n) { return COS_ReadSealData(kCard, 0x01020304, 0x0506, o, n); },
       Hex("80 DF 01 02 03 04 05 06")},
      {"WriteSealData",
       [](Out, std::uint32_t&) { return COS_WriteSealData(kCard, 0, Hex("00 03 41 42 43")); },
       Hex("80 FE 00 00 00 00 00 05 00 03 41 42 43")},
      {"WriteSealData at a high offset",
       [](Out, std::uint32_t&) { return COS_WriteSealData(kCard, 0xA0B0C0D0, Hex("41")); },
       Hex("80 FE A0 B0 C0 D0 00 01 41")},
      // Pass-through.
      {"Transmit sends the bytes unchanged",
       [](Out o, std::uint32_t& n) { return COS_Transmit(kCard, Hex("00 A4 04 00 02 3F 00"), o, n); },
       Hex("00 A4 04 00 02 3F 00")},
  };
}

// Sends every command in Cases once to the shared fake card and compares the single recorded frame
// with the expected bytes.
TEST(CosCommandBytes, EachCommandSendsExactlyItsBytes) {
  for (const CommandCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Clears the commands left by the previous case, so index 0 holds this case's frame.
    Card().Reset();
    // Larger than any Le in the table; the biggest is 0x0484, for GenExtRSAKey 2048.
    Bytes out(4096);
    std::uint32_t outLen = 0;
    // This test queues no reply, so the fake answers with a default-constructed Reply, and each
    // wrapper must still return 0.
    EXPECT_EQ(c.send(out, outLen), 0u);
    // Each wrapper must send exactly one command; a second frame fails here before the byte
    // comparison.
    ASSERT_EQ(Card().commands.size(), 1u);
    EXPECT_EQ(Card().commands[0], c.expected);
  }
}

}  // namespace
}  // namespace pemberx
