// The device layer against emulated tokens: devices and names, device
// authentication with the configured key, the application and its PINs
// with the retry rule, the "tokendb" store, containers and the operations
// on the card.
#include "device_layer.h"
#include "halvex_test_support.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

namespace {

using namespace halvextest;
using namespace halvex;

constexpr char kSoPin[] = "SoPin#1234";

std::span<const uint8_t> text(const char* s) {
  return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)};
}

class Device : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CII_LoadDeviceSettings();
  }
  void TearDown() override {
    if (dev_ != nullptr) CII_Kiv_CloseDeviceHandle(dev_);
    TokenTest::TearDown();
  }
  // A token in reader 0, connected.
  void connect(const tokensim::FactorySettings& settings = {}) {
    sim_.insert(reader(0), settings);
    ASSERT_EQ(CII_Kiv_GetDeviceHandle(&dev_, 1), 0u);
  }
  // Erased and given its application, with the user PIN verified.
  void prepare() {
    connect();
    ASSERT_EQ(CII_Kiv_EraseDevice(dev_), 0u);
    ASSERT_EQ(CII_Kiv_CreateOSPin(dev_, text(kSoPin)), 0u);
    ASSERT_EQ(CII_Kiv_CheckPin(dev_, text("40620937"), kPinUser), 0u);
  }
  // The commands that reached the card since the trace began.
  size_t commandCount() const {
    size_t n = 0;
    for (const auto& line : sim_.trace(reader(0))) n += line.direction == '>';
    return n;
  }
  DEVHANDLE dev_ = nullptr;
};

TEST_F(Device, NamesCountAndPositions) {
  uint32_t count = 99;
  ASSERT_EQ(CII_Kiv_GetDevNum(&count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(CII_Kiv_GetDeviceHandle(&dev_, 1), CKR_DEVICE_ERROR);  // no device
  for (int i = 0; i < 3; ++i) sim_.insert(reader(i));
  ASSERT_EQ(CII_Kiv_GetDevNum(&count), 0u);
  EXPECT_EQ(count, 3u);
  std::vector<std::string> names;
  ASSERT_EQ(CII_Kiv_GetDevNames(&names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{reader(0), reader(1), reader(2)}));
  EXPECT_EQ(CII_Kiv_GetDeviceHandle(&dev_, 4), CKR_DEVICE_ERROR);
  EXPECT_EQ(CII_Kiv_GetDeviceHandle(&dev_, 0), CKR_DEVICE_ERROR);
  EXPECT_NE(errorLog().find("------------>CII_Kiv_GetDeviceHandle device not found [0x4]=[4]"),
            std::string::npos);
  ASSERT_EQ(CII_Kiv_GetDeviceHandle(&dev_, 2), 0u);
  std::string serial, label;
  EXPECT_EQ(CII_Kiv_GetDevSerailNum(dev_, &serial), 0u);
  EXPECT_EQ(serial, "TSIM0000000001");
  EXPECT_EQ(CII_Kiv_GetUserLabel(dev_, &label), 0u);
  EXPECT_EQ(label, "TOKENSIM");
  // The label changes under device authentication only.
  EXPECT_EQ(CII_Kiv_SetUserLabel(dev_, text("Mine")), SAR_SECURITY_STATE_ERR);
  ASSERT_EQ(CII_Kiv_DevAuth(dev_), 0u);
  EXPECT_EQ(CII_Kiv_SetUserLabel(dev_, text("Mine")), 0u);
  EXPECT_EQ(CII_Kiv_GetUserLabel(dev_, &label), 0u);
  EXPECT_EQ(label, "Mine");
}

TEST_F(Device, EraseNeedsTheConfiguredDeviceKey) {
  tokensim::FactorySettings other;
  std::memcpy(other.devKey.data(), "0123456789ABCDEF", 16);
  connect(other);
  // The default key is not this token's.
  EXPECT_NE(CII_Kiv_DevAuth(dev_), 0u);
  EXPECT_NE(CII_Kiv_EraseDevice(dev_), 0u);
  EXPECT_NE(errorLog().find("------------>Kiv_DevAuth.SKF_DevAuth"), std::string::npos);
  EXPECT_NE(errorLog().find("------------>CII_Kiv_EraseDevice.Kiv_DevAuth"), std::string::npos);
  // The setting names it.
  ASSERT_TRUE(setMachineValue(kSettingsKey, "DevAuthKey", VELK_REG_BINARY, "0123456789ABCDEF", 16));
  CII_LoadDeviceSettings();
  EXPECT_EQ(CII_Kiv_EraseDevice(dev_), 0u);
  // A missing application is only a warning.
  EXPECT_NE(errorLog().find("[WARN]"), std::string::npos);
  EXPECT_NE(errorLog().find("------------>CII_Kiv_EraseDevice.SKF_DeleteApplication"),
            std::string::npos);
}

// Device authentication leaves no session key on the card: a card with
// fixed key memory keeps each key until it is reset, so authenticating more
// often than it has room still works, and no key is ever set on it.
TEST_F(Device, DeviceAuthenticationLeavesNoSessionKey) {
  tokensim::FactorySettings fixed;
  fixed.fixedKeyTable = true;
  connect(fixed);
  sim_.enableTrace(reader(0));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(CII_Kiv_DevAuth(dev_), 0u) << "authentication " << i + 1;
  const auto card = sim_.load(reader(0));
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->describe().find("session key "), std::string::npos) << card->describe();
  for (const auto& line : sim_.trace(reader(0))) {
    if (line.direction == '>') {
      EXPECT_NE(line.bytes.at(1), 0xA2) << "IMPORT SYMM KEY sent";
    }
  }
  EXPECT_EQ(CII_Kiv_SetUserLabel(dev_, text("Authenticated")), 0u);
}

TEST_F(Device, SettingsDefaultsAndMalformedValues) {
  ASSERT_TRUE(setMachineValue(kSettingsKey, "DevAuthKey", VELK_REG_BINARY, "short", 5));
  ASSERT_TRUE(setMachineValue(kSettingsKey, "DefaultUserPin", VELK_REG_SZ, "11223344", 9));
  CII_LoadDeviceSettings();
  const DeviceSettings s = currentDeviceSettings();
  EXPECT_EQ(s.devAuthKey, defaultDeviceSettings().devAuthKey);
  EXPECT_EQ(std::string(s.devAuthKey.begin(), s.devAuthKey.end()), "9071350624081735");
  EXPECT_EQ(s.defaultUserPin, "11223344");
  // The new application's user PIN is the setting.
  connect();
  ASSERT_EQ(CII_Kiv_EraseDevice(dev_), 0u);
  ASSERT_EQ(CII_Kiv_CreateOSPin(dev_, text(kSoPin)), 0u);
  EXPECT_EQ(CII_Kiv_CheckPin(dev_, text("11223344"), kPinUser), 0u);
  EXPECT_EQ(CII_Kiv_CheckPin(dev_, text(kSoPin), kPinSo), 0u);
}

TEST_F(Device, PinTextIsCheckedBeforeAnyCardCommand) {
  prepare();
  sim_.enableTrace(reader(0));
  const std::string longPin(64, '1');
  const char nulPin[] = {'1', '2', '\0', '4'};
  const std::span<const uint8_t> withNul(reinterpret_cast<const uint8_t*>(nulPin), 4);
  EXPECT_EQ(CII_Kiv_CheckPin(dev_, text(longPin.c_str()), kPinUser), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(CII_Kiv_CheckPin(dev_, withNul, kPinUser), CKR_PIN_INVALID);
  EXPECT_EQ(CII_Kiv_ChangeUserPin(dev_, text("40620937"), text(longPin.c_str())),
            CKR_PIN_LEN_RANGE);
  EXPECT_EQ(CII_Kiv_CreateUserPin(dev_, withNul), CKR_PIN_INVALID);
  EXPECT_EQ(CII_Kiv_CreateOSPin(dev_, text(longPin.c_str())), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(commandCount(), 0u);
  // 63 characters still reach the card (and are wrong).
  const std::string longest(63, '1');
  EXPECT_EQ(CII_Kiv_CheckPin(dev_, text(longest.c_str()), kPinUser), SAR_PIN_INCORRECT);
}

TEST_F(Device, RetryRuleGivesLockedOnlyForALockedPin) {
  prepare();
  // 15 retries: 14 wrong PINs are incorrect, the 15th leaves none.
  for (int i = 0; i < 14; ++i) {
    ASSERT_EQ(CII_Kiv_CheckPin(dev_, text("00000000"), kPinUser), SAR_PIN_INCORRECT) << i;
  }
  EXPECT_EQ(CII_Kiv_CheckPin(dev_, text("00000000"), kPinUser), KIV_PIN_LOCKED);
  EXPECT_EQ(CII_Kiv_CheckPin(dev_, text("40620937"), kPinUser), KIV_PIN_LOCKED);
  EXPECT_EQ(CII_Kiv_ChangeUserPin(dev_, text("40620937"), text("1")), KIV_PIN_LOCKED);
  // A removed card is not a locked PIN.
  sim_.remove(reader(0));
  const uint32_t rc = CII_Kiv_CheckPin(dev_, text(kSoPin), kPinSo);
  EXPECT_NE(rc, 0u);
  EXPECT_NE(rc, KIV_PIN_LOCKED);
}

TEST_F(Device, ChangeAndCreateUserPin) {
  prepare();
  EXPECT_EQ(CII_Kiv_ChangeUserPin(dev_, text("wrong"), text("12345678")), SAR_PIN_INCORRECT);
  ASSERT_EQ(CII_Kiv_CreateUserPin(dev_, text("12345678")), 0u);
  EXPECT_EQ(CII_Kiv_CheckPin(dev_, text("12345678"), kPinUser), 0u);
  ASSERT_EQ(CII_Kiv_ChangeUserPin(dev_, text("12345678"), text("87654321")), 0u);
  EXPECT_EQ(CII_Kiv_CheckPin(dev_, text("87654321"), kPinUser), 0u);
  // CreateUserPin made the store file: an empty store reads back.
  std::vector<uint8_t> store(1, 0xEE);
  EXPECT_EQ(CII_Kiv_ReadStore(dev_, &store), 0u);
  EXPECT_TRUE(store.empty());
}

// ---- the store --------------------------------------------------------------

TEST_F(Device, StoreRoundTripCreatesTheFile) {
  prepare();
  Bytes data;
  for (int i = 0; i < 3000; ++i) data.push_back(static_cast<uint8_t>(i % 7));
  ASSERT_EQ(CII_Kiv_WriteData(dev_, data), 0u);
  EXPECT_NE(errorLog().find("------------>CII_Kiv_WriteData.SKF_WriteFile [0xa000031]"),
            std::string::npos);
  std::vector<uint8_t> back;
  ASSERT_EQ(CII_Kiv_ReadStore(dev_, &back), 0u);
  EXPECT_EQ(back, data);
  // The caller's buffer: the length alone, too small, then the bytes.
  uint32_t length = 0;
  EXPECT_EQ(CII_Kiv_ReadData(dev_, {}, &length), 0u);
  EXPECT_EQ(length, data.size());
  Bytes small(100, 0xEE);
  EXPECT_EQ(CII_Kiv_ReadData(dev_, small, &length), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, Bytes(100, 0xEE));
  Bytes full(data.size());
  EXPECT_EQ(CII_Kiv_ReadData(dev_, full, &length), 0u);
  EXPECT_EQ(full, data);
  // The file keeps its size: a smaller store replaces the whole content, and an
  // empty store clears it.
  const Bytes smaller(10, 0x42);
  ASSERT_EQ(CII_Kiv_WriteData(dev_, smaller), 0u);
  ASSERT_EQ(CII_Kiv_ReadStore(dev_, &back), 0u);
  EXPECT_EQ(back, smaller);
  ASSERT_EQ(CII_Kiv_WriteData(dev_, {}), 0u);
  ASSERT_EQ(CII_Kiv_ReadStore(dev_, &back), 0u);
  EXPECT_TRUE(back.empty());
}

TEST_F(Device, StoreRefusals) {
  prepare();
  Bytes first(500, 0x61);
  ASSERT_EQ(CII_Kiv_WriteData(dev_, first), 0u);
  // Incompressible data beyond 8192 compressed bytes is a full store, and so
  // is a store longer than a reader decompresses; the file keeps what it held.
  Bytes noise(9000);
  RAND_bytes(noise.data(), static_cast<int>(noise.size()));
  EXPECT_EQ(CII_Kiv_WriteData(dev_, noise), CKR_DEVICE_MEMORY);
  EXPECT_EQ(CII_Kiv_WriteData(dev_, Bytes(kStoreMaxDecompressed + 1, 0)), CKR_DEVICE_MEMORY);
  std::vector<uint8_t> back;
  ASSERT_EQ(CII_Kiv_ReadStore(dev_, &back), 0u);
  EXPECT_EQ(back, first);

  // Bytes that are no LZO stream, and a file larger than the read buffer.
  HAPPLICATION app = nullptr;
  char appName[] = "VELK_APP";
  char file[] = "tokendb";
  ASSERT_EQ(SKF_CALL(SKF_OpenApplication, dev_, appName, &app), 0u);
  Bytes garbage(40, 0xFF);
  ASSERT_EQ(SKF_CALL(SKF_WriteFile, app, file, 0, garbage.data(), 40u), 0u);
  EXPECT_EQ(CII_Kiv_ReadStore(dev_, &back), 5u);
  EXPECT_NE(errorLog().find("------------>CII_Kiv_ReadData.Kiv_DecompressData [0x5]=[5]"),
            std::string::npos);
  ASSERT_EQ(SKF_CALL(SKF_DeleteFile, app, file), 0u);
  ASSERT_EQ(SKF_CALL(SKF_CreateFile, app, file, 12000u, 0xFFu, 0xFFu), 0u);
  Bytes large(9000, 0x11);
  ASSERT_EQ(SKF_CALL(SKF_WriteFile, app, file, 0, large.data(), 9000u), 0u);
  EXPECT_EQ(CII_Kiv_ReadStore(dev_, &back), 5u);
  SKF_CALL(SKF_CloseApplication, app);
}

TEST(Lzo, RoundTripAndDecoderRefusals) {
  Bytes data;
  for (int i = 0; i < 256000; ++i) data.push_back(static_cast<uint8_t>((i * 31) % 253));
  Bytes packed, unpacked;
  ASSERT_EQ(Kiv_CompressData(data, &packed), 0u);
  ASSERT_EQ(Kiv_DecompressData(packed, &unpacked), 0u);
  EXPECT_EQ(unpacked, data);
  // One byte more than the limit decompresses to too much.
  Bytes tooMuch(256001, 0x00);
  ASSERT_EQ(Kiv_CompressData(tooMuch, &packed), 0u);
  EXPECT_EQ(Kiv_DecompressData(packed, &unpacked), 5u);
  // Input that is not used up, or cut short.
  ASSERT_EQ(Kiv_CompressData(Bytes(100, 0x41), &packed), 0u);
  Bytes longer = packed;
  longer.push_back(0);
  EXPECT_EQ(Kiv_DecompressData(longer, &unpacked), 5u);
  Bytes shorter(packed.begin(), packed.end() - 2);
  EXPECT_EQ(Kiv_DecompressData(shorter, &unpacked), 5u);
  // Incompressible input fits the worst-case buffer.
  Bytes noise(20000);
  RAND_bytes(noise.data(), static_cast<int>(noise.size()));
  ASSERT_EQ(Kiv_CompressData(noise, &packed), 0u);
  EXPECT_GT(packed.size(), noise.size());
  ASSERT_EQ(Kiv_DecompressData(packed, &unpacked), 0u);
  EXPECT_EQ(unpacked, noise);
}

// ---- containers and operations ------------------------------------------------

TEST_F(Device, RsaSignatureRoundTripAndBlockLimit) {
  prepare();
  ContainerHandle opened;
  ASSERT_EQ(CII_Kiv_OpenContainer(dev_, "rsa-test", &opened), 0u);  // created
  HCONTAINER container = opened.get();
  RsaPublicKey pub;
  ASSERT_EQ(CII_Kiv_GenRSAKey(container, 2048, 1, &pub), 0u);
  EXPECT_EQ(pub.bits, 2048u);
  RsaPublicKey exported;
  ASSERT_EQ(CII_Kiv_GetRSAPubKey(container, true, &exported), 0u);
  EXPECT_EQ(exported.modulus, pub.modulus);
  EXPECT_EQ(exported.publicExponent, pub.publicExponent);

  const Bytes data(245, 0x5A);
  Bytes signature(256);
  uint32_t length = 0;
  EXPECT_EQ(CII_Kiv_RSAPrivateEncrypt(container, 1, 2048, Bytes(246, 1), signature, &length, true),
            5u);
  ASSERT_EQ(CII_Kiv_RSAPrivateEncrypt(container, 1, 2048, data, signature, &length, true), 0u);
  EXPECT_EQ(length, 256u);
  Bytes recovered(256);
  ASSERT_EQ(CII_Kiv_RSAPublicDecrypt(dev_, signature, recovered, &length, true, pub), 0u);
  EXPECT_EQ(Bytes(recovered.begin(), recovered.begin() + length), data);
  // A short output buffer is refused with the length needed.
  Bytes tiny(10);
  EXPECT_EQ(CII_Kiv_RSAPublicDecrypt(dev_, signature, tiny, &length, false, pub),
            SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 256u);
  opened.close();

  // Opening it again finds it.
  ASSERT_EQ(CII_Kiv_OpenContainer(dev_, "rsa-test", &opened), 0u);
  container = opened.get();
  ASSERT_EQ(CII_Kiv_GetRSAPubKey(container, true, &exported), 0u);
  EXPECT_EQ(exported.modulus, pub.modulus);
}

TEST_F(Device, Sm2SignVerifyAndLengthChecks) {
  prepare();
  ContainerHandle opened;
  ASSERT_EQ(CII_Kiv_OpenContainer(dev_, "sm2-test", &opened), 0u);
  HCONTAINER container = opened.get();
  Sm2PublicKey pub;
  ASSERT_EQ(CII_Kiv_GenECCKey(container, kSm2SignAlgId, 1, &pub), 0u);
  EXPECT_EQ(pub.bits, 256u);
  Bytes digest(32, 0x21);
  Bytes signature(128);
  uint32_t length = 0;
  ASSERT_EQ(CII_Kiv_ECCSignData(container, digest, signature, &length), 0u);
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(CII_Kiv_ECCVerifyData(dev_, digest, signature, pub), 0u);
  signature[100] ^= 1;
  EXPECT_NE(CII_Kiv_ECCVerifyData(dev_, digest, signature, pub), 0u);
  EXPECT_EQ(CII_Kiv_ECCVerifyData(dev_, digest, Bytes(127), pub), SAR_INVALIDPARAMERR);
  EXPECT_EQ(CII_Kiv_ECCPrivateDecrypt(container, Bytes(675), signature, &length),
            SAR_INVALIDPARAMERR);
  EXPECT_NE(errorLog().find("------------>CII_Kiv_ECCPrivateDecrypt inputdatalen err"),
            std::string::npos);
}

TEST_F(Device, Sm2CipherRoundTrip) {
  prepare();
  ContainerHandle opened;
  ASSERT_EQ(CII_Kiv_OpenContainer(dev_, "sm2-enc", &opened), 0u);
  HCONTAINER container = opened.get();
  Sm2PublicKey signing, exchange;
  ASSERT_EQ(CII_Kiv_GenECCKey(container, kSm2SignAlgId, 1, &signing), 0u);
  ASSERT_EQ(CII_Kiv_GenECCKey(container, 0x20400, 0, &exchange), 0u);
  const Bytes plain = {'s', 'e', 'c', 'r', 'e', 't'};
  Bytes blob(kEccCipherBlobLength);
  uint32_t length = 0;
  Bytes small(10);
  EXPECT_EQ(CII_Kiv_ECCPublicEncrypt(dev_, plain, exchange, small, &length),
            SAR_BUFFER_TOO_SMALL);
  ASSERT_EQ(CII_Kiv_ECCPublicEncrypt(dev_, plain, exchange, blob, &length), 0u);
  EXPECT_EQ(length, kEccCipherBlobLength);
  Bytes back(64);
  ASSERT_EQ(CII_Kiv_ECCPrivateDecrypt(container, blob, back, &length), 0u);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + length), plain);
  // More than the blob's 512 bytes of cipher is refused.
  EXPECT_EQ(CII_Kiv_ECCPublicEncrypt(dev_, Bytes(513), exchange, blob, &length),
            SAR_INVALIDPARAMERR);
}

TEST_F(Device, Sm4OnTheCardMatchesOpenSsl) {
  connect();
  const Bytes key(16, 0x3C), iv(16, 0x01), data(32, 0x77);
  HANDLE handle = nullptr;
  ASSERT_EQ(CII_Kiv_EncryptInit(dev_, key, SGD_SM4_CBC, iv, 0, &handle), 0u);
  Bytes out(32);
  uint32_t length = 0;
  ASSERT_EQ(CII_Kiv_EncryptUpdate(handle, data, out, &length), 0u);
  SKF_CALL(SKF_CloseHandle, handle);
  ASSERT_EQ(length, 32u);
  Bytes expected(48);
  int n = 0, tail = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, expected.data(), &n, data.data(), 32);
  EVP_EncryptFinal_ex(ctx, expected.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  expected.resize(32);
  EXPECT_EQ(out, expected);

  ASSERT_EQ(CII_Kiv_DecryptInit(dev_, key, SGD_SM4_CBC, iv, 0, &handle), 0u);
  Bytes plain(32);
  ASSERT_EQ(CII_Kiv_DecryptUpdate(handle, out, plain, &length), 0u);
  SKF_CALL(SKF_CloseHandle, handle);
  EXPECT_EQ(plain, data);
  // An IV longer than the parameter record holds is refused.
  EXPECT_EQ(CII_Kiv_EncryptInit(dev_, key, SGD_SM4_CBC, Bytes(33), 0, &handle),
            SAR_INVALIDPARAMERR);
}

}  // namespace
