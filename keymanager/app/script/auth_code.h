/* Authorisation requests and the decoding of their answers. A request
 * carries the token's serial number, the purpose and a fresh 3DES key,
 * encrypted for the authority; the key stays pending on the device for the
 * page session that asked. An authorisation code (the authority's answer)
 * is decoded with that pending key. Each page session has its own pending
 * key: another session's request neither replaces nor cancels it, and
 * another session decodes nothing with it. Every decoding that gets past the argument checks consumes the
 * key, whatever its outcome, so an answer is tried once. */
#ifndef TESSMOOR_APP_SCRIPT_AUTH_CODE_H
#define TESSMOOR_APP_SCRIPT_AUTH_CODE_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/script/script_session.h"
#include "devices/device.h"

namespace tessmoor::script {

inline constexpr size_t kMaxAuthSerial = 32;
inline constexpr size_t kMaxAuthSecret = 31;

// Zero-filled, so the SO PIN and the device key are terminated texts.
struct AuthAnswer {
  uint32_t type = 0;
  uint32_t serialLength = 0;
  std::array<char, kMaxAuthSerial + 1> serial{};
  std::array<char, kMaxAuthSecret + 1> soPin{};
  uint32_t devAuthKeyLength = 0;
  std::array<uint8_t, kMaxAuthSecret + 1> devAuthKey{};
  ~AuthAnswer() {
    soPin.fill(0);
    devAuthKey.fill(0);
  }
};

/* A request of `type` (1 format, 2 unblock, 4 import; 0x81000004 for any
 * other) as Base64 text: a new 3DES key becomes the session's pending key
 * (replacing the session's earlier one, whatever happens after), then the plaintext
 * (type, the token's serial number as GetSN gives it, the key as a
 * PLAINTEXTKEYBLOB) is encrypted with the authority certificate's RSA key,
 * PKCS#1 v1.5, its bytes reversed. */
KeyManagerResult MakeAuthRequest(CDevice& device, PageSession session, uint32_t type, std::u16string& text);

// 0x8100000B without a pending key of this session; 0x81000010 for text
// that is not Base64; 0x81000009 for a ciphertext above 256 bytes;
// 0x81000006 when it does not decrypt; 0x8100000E for a field longer than
// its limit or than the text left.
KeyManagerResult ParseAuthCode(CDevice& device, PageSession session, std::u16string_view code, AuthAnswer& out);

/* The checks every consumer makes after decoding: the type must be
 * `wanted` and the serial number the token's (the first 16 bytes, and
 * every byte the answer carries beyond them); 0x8100000E otherwise. */
KeyManagerResult CheckAuthAnswer(CDevice& device, const AuthAnswer& answer, uint32_t wanted);

}  // namespace tessmoor::script

#endif
