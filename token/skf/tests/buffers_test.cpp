// Caller buffers: the length a caller states with a buffer is its
// capacity. For every export that writes one, a buffer one size short gets
// SAR_BUFFER_TOO_SMALL with the needed length and not one byte written
// (guard bytes around it stay), and a buffer of exactly that size gets the
// output and nothing behind it.
#include "host_crypto.h"
#include "token_session.h"

#include <cstring>
#include <functional>
#include <optional>

namespace {

using skftest::Bytes;
using skftest::kReader;

// This fill byte is placed around and inside every test buffer. Any byte that differs from it
// afterwards was written by the call.
constexpr BYTE kGuard = 0xEE;
// Sixteen guard bytes are kept on each side of the region that the call is allowed to use.
constexpr std::size_t kGuardBytes = 16;
// This is a fixed 16-byte symmetric key. The host computes its own SM4 results with the same key,
// so they can be compared with the card's.
const std::array<std::uint8_t, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class Buffers : public skftest::TokenSession {
 protected:
  // The check uses EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function
  // that returns a value. On failure, `h` stays nullptr.
  HANDLE SetKey(ULONG algId) {
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_SetSymmKey(dev_, const_cast<BYTE*>(kKey.data()), algId, &h), SAR_OK);
    return Own(h);
  }
};

struct Case {
  const char* name;
  // This is the exact length the call needs. A buffer one byte shorter must be refused.
  ULONG needed;
  // The length a successful call reports: `needed` unless given.
  std::optional<ULONG> reported;
  // Brings the card to the state the call needs; runs before each call.
  std::function<void()> before;
  // The call with a buffer and its stated length.
  std::function<ULONG(BYTE*, ULONG*)> call;
};

void Check(const Case& c) {
  SCOPED_TRACE(c.name);
  // One byte short, and far too short.
  for (ULONG stated : {c.needed - 1, c.needed / 2}) {
    SCOPED_TRACE(stated);
    // before() is rerun for every attempt, so each call starts from the card state it needs, even
    // if an earlier attempt used that state up.
    c.before();
    Bytes buffer(kGuardBytes + c.needed + kGuardBytes, kGuard);
    ULONG len = stated;
    // The call gets the region just past the front guard, and its stated capacity is smaller than
    // the region.
    EXPECT_EQ(c.call(buffer.data() + kGuardBytes, &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, c.needed);
    // The whole buffer must still be guard bytes, including the region between the guards, so a
    // refused call wrote nothing at all.
    EXPECT_EQ(buffer, Bytes(buffer.size(), kGuard));
  }
  // Exactly the needed size.
  c.before();
  Bytes buffer(kGuardBytes + c.needed + kGuardBytes, kGuard);
  ULONG len = c.needed;
  EXPECT_EQ(c.call(buffer.data() + kGuardBytes, &len), SAR_OK);
  // SKF_Transmit is the one case whose reported length (8) differs from the needed capacity (8 +
  // 2).
  EXPECT_EQ(len, c.reported.value_or(c.needed));
  // Only the guards are checked here, because the region between them now holds the output.
  EXPECT_EQ(skftest::Sub(buffer, 0, kGuardBytes), Bytes(kGuardBytes, kGuard));
  EXPECT_EQ(skftest::Sub(buffer, kGuardBytes + c.needed, kGuardBytes), Bytes(kGuardBytes, kGuard));
}

TEST_F(Buffers, DeviceApplicationAndFileOutputs) {
  HAPPLICATION app = CreateApp();
  ASSERT_NE(app, nullptr);
  // The user PIN is verified before the file and container are created in the application.
  ASSERT_EQ(VerifyPin("VELK_APP", USER_TYPE, skftest::kUserPin), 0x9000u);
  ASSERT_EQ(SKF_CreateFile(app, const_cast<char*>("f"), 64, SECURE_ANYONE_ACCOUNT,
                           SECURE_ANYONE_ACCOUNT),
            SAR_OK);
  const Bytes content = skftest::Pattern(20, 0x31);
  ASSERT_EQ(SKF_WriteFile(app, const_cast<char*>("f"), 0, const_cast<BYTE*>(content.data()), 20),
            SAR_OK);
  HCONTAINER container = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app, const_cast<char*>("c"), &container), SAR_OK);
  const Bytes seal = {0x41, 0x42, 0x43, 0x44, 0x45};
  ASSERT_EQ(SKF_WriteSealData(dev_, 0, 5, const_cast<BYTE*>(seal.data())), SAR_OK);
  // The SKF_Transmit case below needs an 8-byte answer plus 2 status bytes for this command.
  Bytes random8 = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};

  auto nothing = [] {};
  const Case cases[] = {
      {"SKF_EnumDev", static_cast<ULONG>(kReader.size() + 2), {}, nothing,
       [&](BYTE* b, ULONG* l) { return SKF_EnumDev(TRUE, reinterpret_cast<char*>(b), l); }},
      // The answer and its status bytes; the length reported leaves them out.
      {"SKF_Transmit", 8 + 2, 8, nothing,
       [&](BYTE* b, ULONG* l) {
         return SKF_Transmit(dev_, random8.data(), static_cast<ULONG>(random8.size()), b, l);
       }},
      {"SKF_EnumApplication", 10, {}, nothing,
       [&](BYTE* b, ULONG* l) { return SKF_EnumApplication(dev_, reinterpret_cast<char*>(b), l); }},
      // The card lists its own file beside ours.
      {"SKF_EnumFiles", 3, {}, nothing,
       [&](BYTE* b, ULONG* l) { return SKF_EnumFiles(app, reinterpret_cast<char*>(b), l); }},
      {"SKF_EnumContainer", 3, {}, nothing,
       [&](BYTE* b, ULONG* l) { return SKF_EnumContainer(app, reinterpret_cast<char*>(b), l); }},
      {"SKF_ReadFile", 20, {}, nothing,
       [&](BYTE* b, ULONG* l) { return SKF_ReadFile(app, const_cast<char*>("f"), 0, 20, b, l); }},
      {"SKF_ReadSealData", 5, {}, nothing,
       [&](BYTE* b, ULONG* l) { return SKF_ReadSealData(dev_, 0, l, b); }},
  };
  for (const Case& c : cases) Check(c);
  EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
}

TEST_F(Buffers, CipherDigestAndMacOutputs) {
  const Bytes iv = skftest::Pattern(16, 0x60);
  const Bytes plain = skftest::Pattern(16, 0x11);
  // The host computes the ciphertext without padding. It is one block, which the 16-byte decrypt
  // cases feed back to the card.
  const Bytes cipher = skftest::Sm4(true, kKey, iv, false, plain);
  HANDLE cbc = SetKey(SGD_SM4_CBC);
  HANDLE macKey = SetKey(SGD_SM4_MAC);
  HANDLE hash = nullptr;
  HANDLE mac = nullptr;
  BYTE* in = const_cast<BYTE*>(plain.data());
  BYTE* encrypted = const_cast<BYTE*>(cipher.data());
  // The returned lambda captures `padding` by value, because the outer lambda's parameter is gone
  // once the outer lambda returns. Everything else is captured by reference.
  const auto encryptInit = [&](ULONG padding) {
    return [&, padding] { ASSERT_EQ(SKF_EncryptInit(cbc, skftest::Param(iv, padding)), SAR_OK); };
  };
  const auto decryptInit = [&](ULONG padding) {
    return [&, padding] { ASSERT_EQ(SKF_DecryptInit(cbc, skftest::Param(iv, padding)), SAR_OK); };
  };
  // Any hash handle left from the previous attempt is closed before a new one is opened, so reruns
  // of before() do not pile up handles.
  const auto digestInit = [&] {
    if (hash != nullptr) SKF_CloseHandle(hash);
    ASSERT_EQ(SKF_DigestInit(dev_, SGD_SHA256, nullptr, nullptr, 0, &hash), SAR_OK);
  };
  const auto macInit = [&] {
    if (mac != nullptr) SKF_CloseHandle(mac);
    BLOCKCIPHERPARAM param = skftest::Param(iv, 0);
    ASSERT_EQ(SKF_MacInit(macKey, &param, &mac), SAR_OK);
  };
  // Decrypting with padding: the card holds the last block back until the
  // final, which removes the padding and gives the last 4 bytes.
  const Bytes padded = skftest::Sm4(true, kKey, iv, true, skftest::Pattern(20, 0x12));
  // Decrypting the 32 padded bytes yields 16 bytes. That leaves one block on the card for the
  // final to strip down to 4 bytes.
  const auto paddedUpdate = [&] {
    decryptInit(1)();
    Bytes out(32);
    ULONG len = 32;
    ASSERT_EQ(SKF_DecryptUpdate(cbc, const_cast<BYTE*>(padded.data()), 32, out.data(), &len),
              SAR_OK);
  };
  const Case cases[] = {
      {"SKF_Encrypt", 16, {}, encryptInit(0),
       [&](BYTE* b, ULONG* l) { return SKF_Encrypt(cbc, in, 16, b, l); }},
      {"SKF_EncryptUpdate", 16, {}, encryptInit(0),
       [&](BYTE* b, ULONG* l) { return SKF_EncryptUpdate(cbc, in, 16, b, l); }},
      {"SKF_EncryptFinal", 16, {}, encryptInit(1),
       [&](BYTE* b, ULONG* l) { return SKF_EncryptFinal(cbc, b, l); }},
      {"SKF_Decrypt", 16, {}, decryptInit(0),
       [&](BYTE* b, ULONG* l) { return SKF_Decrypt(cbc, encrypted, 16, b, l); }},
      {"SKF_DecryptUpdate", 16, {}, decryptInit(0),
       [&](BYTE* b, ULONG* l) { return SKF_DecryptUpdate(cbc, encrypted, 16, b, l); }},
      {"SKF_DecryptFinal", 4, {}, paddedUpdate,
       [&](BYTE* b, ULONG* l) { return SKF_DecryptFinal(cbc, b, l); }},
      {"SKF_Digest", 32, {}, digestInit,
       [&](BYTE* b, ULONG* l) { return SKF_Digest(hash, in, 16, b, l); }},
      {"SKF_DigestFinal", 32, {}, digestInit,
       [&](BYTE* b, ULONG* l) { return SKF_DigestFinal(hash, b, l); }},
      {"SKF_Mac", 16, {}, macInit, [&](BYTE* b, ULONG* l) { return SKF_Mac(mac, in, 16, b, l); }},
      {"SKF_MacFinal", 16, {},
       [&] {
         macInit();
         ASSERT_EQ(SKF_MacUpdate(mac, in, 16), SAR_OK);
       },
       [&](BYTE* b, ULONG* l) { return SKF_MacFinal(mac, b, l); }},
  };
  for (const Case& c : cases) Check(c);
  if (hash != nullptr) SKF_CloseHandle(hash);
  if (mac != nullptr) SKF_CloseHandle(mac);
}

TEST_F(Buffers, KeyOutputs) {
  HAPPLICATION app = CreateApp();
  ASSERT_NE(app, nullptr);
  ASSERT_EQ(VerifyPin("VELK_APP", USER_TYPE, skftest::kUserPin), 0x9000u);
  HCONTAINER container = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app, const_cast<char*>("keys"), &container), SAR_OK);
  ECCPUBLICKEYBLOB signing{};
  ASSERT_EQ(SKF_GenECCKeyPairEx(container, 0, 1, &signing), SAR_OK);
  // A caller's SM2 pair and a cipher under it; a caller's RSA key.
  ECCPUBLICKEYBLOB pub{};
  ECCPRIVATEKEYBLOB pri{};
  ASSERT_EQ(SKF_GenExtECCKey(dev_, SGD_SM2_1, &pub, &pri), SAR_OK);
  const Bytes plain = skftest::Pattern(16, 0x22);
  // The blob's trailing cipher field is given 512 spare bytes, so the 16-byte cipher written
  // behind the fixed fields fits.
  std::vector<std::uint8_t> cipherRecord(sizeof(ECCCIPHERBLOB) + 512);
  auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(cipherRecord.data());
  ASSERT_EQ(SKF_ExtECCEncrypt(dev_, &pub, const_cast<BYTE*>(plain.data()), 16, cipher), SAR_OK);
  // The same plaintext under the container's signing key.
  std::vector<std::uint8_t> signingRecord(sizeof(ECCCIPHERBLOB) + 512);
  auto* signingCipher = reinterpret_cast<ECCCIPHERBLOB*>(signingRecord.data());
  ASSERT_EQ(SKF_ExtECCEncrypt(dev_, &signing, const_cast<BYTE*>(plain.data()), 16, signingCipher),
            SAR_OK);
  RSAPRIVATEKEYBLOBEX rsa{};
  ASSERT_EQ(SKF_GenExtRSAKey(dev_, 1024, &rsa), SAR_OK);
  RSAPUBLICKEYBLOBEX rsaPub{};
  std::memcpy(&rsaPub, &rsa, sizeof rsaPub);  // the private record begins with the public one
  Bytes rsaInput = skftest::Pattern(128, 0x01);
  rsaInput[0] = 0;  // below the modulus
  // An RSA container with a 1024-bit signing pair.
  HCONTAINER rsaContainer = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app, const_cast<char*>("rsa"), &rsaContainer), SAR_OK);
  RSAPUBLICKEYBLOBEX rsaSigning{};
  ASSERT_EQ(SKF_GenRSAKeyPairEx(rsaContainer, 1024, 1, &rsaSigning), SAR_OK);
  const Bytes digest = skftest::Pattern(20, 0x33);
  // This collects the session keys that the export case hands out, so the test can count them.
  std::vector<HANDLE> sessionKeys;

  auto nothing = [] {};
  const Case cases[] = {
      {"SKF_ExportPublicKey", sizeof(ECCPUBLICKEYBLOB), {}, nothing,
       [&](BYTE* b, ULONG* l) { return SKF_ExportPublicKey(container, TRUE, b, l); }},
      {"SKF_ExportPublicKeyEx", sizeof(ECCPUBLICKEYBLOB), {}, nothing,
       [&](BYTE* b, ULONG* l) { return SKF_ExportPublicKeyEx(container, TRUE, b, l); }},
      {"SKF_ExtECCDecrypt", 16, {}, nothing,
       [&](BYTE* b, ULONG* l) { return SKF_ExtECCDecrypt(dev_, &pri, cipher, b, l); }},
      {"SKF_ExtRSAPriKeyOperation", 128, {}, nothing,
       [&](BYTE* b, ULONG* l) {
         return SKF_ExtRSAPriKeyOperation(dev_, &rsa, rsaInput.data(), 128, b, l);
       }},
      {"SKF_IntECCDecrypt", 16, {}, nothing,
       [&](BYTE* b, ULONG* l) { return SKF_IntECCDecrypt(container, 1, signingCipher, b, l); }},
      {"SKF_ExtRSAPubKeyOperation", 128, {}, nothing,
       [&](BYTE* b, ULONG* l) {
         return SKF_ExtRSAPubKeyOperation(dev_, &rsaPub, rsaInput.data(), 128, b, l);
       }},
      {"SKF_IntRSAPriKeyOperation", 128, {}, nothing,
       [&](BYTE* b, ULONG* l) {
         return SKF_IntRSAPriKeyOperation(rsaContainer, 1, rsaInput.data(), 128, b, l);
       }},
      {"SKF_RSASignData", 128, {}, nothing,
       [&](BYTE* b, ULONG* l) {
         return SKF_RSASignData(rsaContainer, const_cast<BYTE*>(digest.data()), 20, b, l);
       }},
      // KeyID, then the wrapped key.
      {"SKF_RSAExportSessionKeyEx", 2 + 128, {}, nothing,
       [&](BYTE* b, ULONG* l) {
         HANDLE key = nullptr;
         const ULONG rv = SKF_RSAExportSessionKeyEx(rsaContainer, SGD_SM4_ECB, &rsaPub, b, l, &key);
         // A key is kept only when the call returned one. The refused attempts must not create
         // one.
         if (key != nullptr) sessionKeys.push_back(Own(key));
         return rv;
       }},
  };
  for (const Case& c : cases) Check(c);
  // Only the call with room for the wrapped key made one.
  EXPECT_EQ(sessionKeys.size(), 1u);
  EXPECT_EQ(SKF_CloseContainer(rsaContainer), SAR_OK);
  EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
}

}  // namespace
