// The host's side of the card's protection, computed here with OpenSSL
// alone (not with the card's code): PIN keys, PIN blocks, PIN MACs, the
// protected form of the device key, the application record, and builders
// for the application, PIN, file and container commands.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "test_support.h"

namespace tokensim::test {

using Key16 = std::array<std::uint8_t, 16>;
using AppId = std::array<std::uint8_t, 2>;

// Builds on the host the byte strings the card's commands expect and the values the card should
// compute, so the tests compare the card against OpenSSL. A PIN becomes a 16-byte key (pinKey).
// Data is framed by pinBlock and isoPad, encrypted by sm4 and authenticated by pinMac, and
// protectedCommand joins these into a command that ends in a MAC. The other builders only lay out
// command data with cat, le16, le32 and idBytes and pass it to ext2, ext3 or ext4. TokenTest
// creates and opens one application before each test, then resets the card so no PIN is verified.
inline constexpr std::uint8_t kAdmin = 0;
inline constexpr std::uint8_t kUser = 1;

// The key of a PIN is the first 16 of the 20 bytes of SHA-1 over the PIN text.
inline Key16 pinKey(std::string_view pin) {
  std::array<std::uint8_t, SHA_DIGEST_LENGTH> d{};
  SHA1(reinterpret_cast<const unsigned char*>(pin.data()), pin.size(), d.data());
  Key16 key{};
  std::copy_n(d.begin(), 16, key.begin());
  return key;
}

// Runs one EVP encryption with `cipher` and padding turned off, so `in` must already be a multiple
// of 16 bytes; every caller passes isoPad output. The output buffer has 16 spare bytes and is cut
// to what Update and Final wrote. On failure the test fails and the partial bytes are returned.
inline Bytes sm4(const EVP_CIPHER* cipher, std::span<const std::uint8_t> key, const std::uint8_t* iv,
                 const Bytes& in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
  Bytes out(in.size() + 16);
  int n = 0;
  int tail = 0;
  const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) == 1;
  EXPECT_TRUE(ok);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// 80 then zero bytes to the next multiple of 16 (a whole block when full).
inline Bytes isoPad(Bytes data) {
  // For example, 14 bytes become 16 and 16 bytes become 32.
  data.push_back(0x80);
  while (data.size() % 16 != 0) data.push_back(0);
  return data;
}

// [length low][length high][data] padded.
inline Bytes pinBlock(const Bytes& data) {
  // An 8-byte challenge gives 2 + 8 = 10 bytes, padded to 16; a 16-byte key gives 18, padded to
  // 32.
  Bytes block{static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(data.size() >> 8)};
  block.insert(block.end(), data.begin(), data.end());
  return isoPad(block);
}

inline Bytes encryptedPinBlock(std::span<const std::uint8_t> key, const Bytes& data) {
  // ECB takes no IV, so nullptr is passed.
  return sm4(EVP_sm4_ecb(), key, nullptr, pinBlock(data));
}

// First four bytes of the last SM4-CBC block; IV = challenge, 8 zero bytes.
inline Bytes pinMac(std::span<const std::uint8_t> key, const Bytes& challenge, const Bytes& data) {
  // The IV is 16 bytes, and a shorter challenge is followed by zeros.
  Bytes iv(16, 0);
  std::copy(challenge.begin(), challenge.end(), iv.begin());
  const Bytes cipher = sm4(EVP_sm4_cbc(), key, iv.data(), isoPad(data));
  // After the CBC pass, the last 16 bytes are the final block; its first four are the MAC.
  return Bytes(cipher.end() - 16, cipher.end() - 12);
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Only the low 16 bits of v are kept.
inline Bytes le16(std::size_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }
inline Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
inline Bytes idBytes(const AppId& id) { return {id[0], id[1]}; }

inline Bytes verifyPin(const AppId& app, std::uint8_t type, std::string_view pin,
                       const Bytes& challenge) {
  // The card checks a PIN through its key: the challenge, encrypted under the PIN's key, follows
  // the application id, and the PIN type goes in P2.
  return ext3(0x80, 0x18, 0, type, cat({idBytes(app), encryptedPinBlock(pinKey(pin), challenge)}));
}

// A protected command: header CLA INS P1 P2 00 Lc, data = prefix and the
// new value's block under `key`, then the MAC over header and data.
inline Bytes protectedCommand(std::uint8_t ins, std::uint8_t p2, std::span<const std::uint8_t> key,
                              const Bytes& prefix, const Bytes& newValue, const Bytes& challenge) {
  // lc already counts the four MAC bytes that are appended later. The MAC is therefore computed
  // over a header that states the final length.
  const Bytes data = cat({prefix, encryptedPinBlock(key, newValue)});
  const std::size_t lc = data.size() + 4;
  // Class 84, with a three-byte extended length: 00, then the high and low bytes of Lc.
  const Bytes header{0x84, ins, 0x00, p2, 0x00, static_cast<std::uint8_t>(lc >> 8),
                     static_cast<std::uint8_t>(lc)};
  return cat({header, data, pinMac(key, challenge, cat({header, data}))});
}

inline Bytes changePin(const AppId& app, std::uint8_t type, std::string_view oldPin,
                       std::string_view newPin, const Bytes& challenge) {
  // The new PIN is encrypted under the old PIN's key, and that same old key makes the MAC.
  return protectedCommand(0x16, type, pinKey(oldPin), idBytes(app), textBytes(newPin), challenge);
}

inline Bytes unblockPin(const AppId& app, std::string_view adminPin, std::string_view newUserPin,
                        const Bytes& challenge) {
  // The administrator PIN's key carries the new user PIN; P2 is always 0.
  return protectedCommand(0x1A, 0x00, pinKey(adminPin), idBytes(app), textBytes(newUserPin),
                          challenge);
}

// The 36 bytes of COS_ChangeDevAuthKey: the new key's PIN block (32 bytes)
// under the old key, then the MAC.
inline Bytes changeDevKey(std::span<const std::uint8_t> oldKey, std::span<const std::uint8_t> newKey,
                          const Bytes& challenge) {
  // An empty prefix leaves the block and the MAC as the whole data; the old key both encrypts and
  // makes the MAC.
  return protectedCommand(0x12, 0x00, oldKey, {}, Bytes(newKey.begin(), newKey.end()), challenge);
}

// Longer text is cut to `size`, and shorter text is filled with zero bytes.
inline Bytes padded(std::string_view text, std::size_t size) {
  Bytes b = textBytes(text);
  b.resize(size, 0);
  return b;
}

// The 80-byte application record.
inline Bytes appRecord(std::string_view name, std::string_view adminPin, std::uint32_t adminTries,
                       std::string_view userPin, std::uint32_t userTries, std::uint32_t createRights) {
  // 32 + 16 + 4 + 16 + 4 + 4 + 4 = 80 bytes; every record ends with FF FF FF 00.
  return cat({padded(name, 32), padded(adminPin, 16), le32(adminTries), padded(userPin, 16),
              le32(userTries), le32(createRights), Bytes{0xFF, 0xFF, 0xFF, 0x00}});
}

inline Bytes createApplication(const Bytes& record) { return ext3(0x80, 0x20, 0, 0, record); }
inline Bytes enumApplication() { return ext2(0x80, 0x22, 0, 0, 0); }
inline Bytes deleteApplication(std::string_view name) { return ext3(0x80, 0x24, 0, 0, textBytes(name)); }
// The open answer has 10 bytes, and TokenTest::open takes bytes 8 and 9 as the application id.
inline Bytes openApplication(std::string_view name) { return ext4(0x80, 0x26, 0, 0, textBytes(name), 10); }
inline Bytes getPinInfo(const AppId& app, std::uint8_t type) {
  return ext4(0x80, 0x14, 0, type, idBytes(app), 3);
}
inline Bytes clearSecureState(const AppId& app) { return ext3(0x80, 0x1C, 0, 0, idBytes(app)); }

inline Bytes createFile(const AppId& app, std::string_view name, std::uint32_t size,
                        std::uint32_t readRights, std::uint32_t writeRights) {
  // The application id goes in P1 P2 here, while read and write carry it in the data; the data is
  // 32 + 12 = 44 bytes.
  return ext3(0x80, 0x30, app[0], app[1],
              cat({padded(name, 32), le32(size), le32(readRights), le32(writeRights)}));
}
inline Bytes deleteFile(const AppId& app, std::string_view name) {
  return ext3(0x80, 0x32, app[0], app[1], textBytes(name));
}
inline Bytes enumFile(const AppId& app) { return ext2(0x80, 0x34, app[0], app[1], 0); }
inline Bytes getFileInfo(const AppId& app, std::string_view name) {
  return ext4(0x80, 0x36, app[0], app[1], textBytes(name), 0);
}
inline Bytes readFile(const AppId& app, std::string_view name, std::uint16_t offset, std::uint16_t size) {
  // Le equals the requested size; the file tests read a size of 0 back as the whole file.
  return ext4(0x80, 0x38, 0, 0, cat({idBytes(app), le16(offset), le16(size), le16(name.size()), textBytes(name)}),
              size);
}
inline Bytes writeFile(const AppId& app, std::string_view name, std::uint16_t offset, const Bytes& data) {
  // Unlike readFile, the name is followed by a 16-bit data length and then the data.
  return ext3(0x80, 0x3A, 0, 0,
              cat({idBytes(app), le16(offset), le16(name.size()), textBytes(name), le16(data.size()), data}));
}

inline Bytes appAndName(const AppId& app, std::string_view name) { return cat({idBytes(app), textBytes(name)}); }
inline Bytes createContainer(const AppId& app, std::string_view name) {
  // The two answer bytes are what KeyTest::container appends to the application id to form Ref4.
  return ext4(0x80, 0x40, 0, 0, appAndName(app, name), 2);
}
inline Bytes openContainer(const AppId& app, std::string_view name) {
  return ext4(0x80, 0x42, 0, 0, appAndName(app, name), 2);
}
inline Bytes closeContainer(const Bytes& ref4) { return ext3(0x80, 0x44, 0, 0, ref4); }
inline Bytes enumContainer(const AppId& app) { return ext4(0x80, 0x46, 0, 0, idBytes(app), 0); }
inline Bytes deleteContainer(const AppId& app, std::string_view name) {
  return ext3(0x80, 0x48, 0, 0, appAndName(app, name));
}
inline Bytes getContainerInfo(const AppId& app, std::string_view name) {
  return ext4(0x80, 0x4A, 0, 0, appAndName(app, name), 11);
}
inline Bytes importCertificate(const Bytes& ref4, std::uint8_t signing, const Bytes& cert) {
  return ext3(0x80, 0x4C, 0, 0, cat({ref4, Bytes{signing}, le32(static_cast<std::uint32_t>(cert.size())), cert}));
}
inline Bytes exportCertificate(const Bytes& ref4, std::uint8_t signing) {
  return ext4(0x80, 0x4E, signing, 0, ref4, 0);
}

// "a\0b\0\0", or "\0\0" for no names.
inline Bytes nameList(std::initializer_list<std::string_view> names) {
  Bytes out;
  for (const auto n : names) {
    out.insert(out.end(), n.begin(), n.end());
    out.push_back(0);
  }
  // The closing zero ends the list; an empty list gets a second zero, so it is still two bytes
  // long.
  out.push_back(0);
  if (names.size() == 0) out.push_back(0);
  return out;
}

inline constexpr std::string_view kApp = "VELK_APP";
inline constexpr std::string_view kAdminPin = "admin-1234";
inline constexpr std::string_view kUserPin = "40620937";

// A card with one application made the way the host makes it, opened, and
// small helpers to talk to it.
class TokenTest : public ::testing::Test {
 protected:
  // The device is authenticated before the application is created. The record gives the
  // administrator 5 tries, the user 3, and create rights 0x10.
  void SetUp() override {
    ASSERT_TRUE(authenticateDevice(card_));
    ASSERT_EQ(sw(createApplication(appRecord(kApp, kAdminPin, 5, kUserPin, 3, 0x10))), 0x9000);
    app_ = open(kApp);
    card_.reset();  // a fresh session: nothing verified, no device authentication
  }

  // Returns only the status word; the answer's data is dropped.
  std::uint16_t sw(const Bytes& apdu) { return swOf(card_.process(apdu)); }
  // Fails the test unless the answer ends in 0x9000, but still returns the data.
  Bytes data(const Bytes& apdu) {
    const auto answer = card_.process(apdu);
    EXPECT_EQ(swOf(answer), 0x9000);
    return dataOf(answer);
  }
  // Eight random bytes from the card, used as the challenge of a PIN or protected command.
  Bytes challenge() { return data(genRandom(8)); }
  AppId open(std::string_view name) {
    const auto d = data(openApplication(name));
    EXPECT_EQ(d.size(), 10u);
    // Bytes 8 and 9 of the 10-byte answer are the id; an answer of any other length gives a
    // default-constructed id after the failed expectation.
    return d.size() == 10 ? AppId{d[8], d[9]} : AppId{};
  }
  // A new challenge is drawn on every call, and `app` defaults to the fixture's application.
  std::uint16_t verify(std::uint8_t type, std::string_view pin, const AppId* app = nullptr) {
    return sw(verifyPin(app ? *app : app_, type, pin, challenge()));
  }
  Bytes pinInfo(std::uint8_t type) { return data(getPinInfo(app_, type)); }

  // Made once per test object with no options; reset() starts a new session on the same card, and
  // files survive it.
  Card card_ = Card::factory({});
  AppId app_{};
};

}  // namespace tokensim::test
