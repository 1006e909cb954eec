/*
 * Works out the key length the SKF library reads for a symmetric algorithm identifier, and uses it
 * to authenticate a device. The token makes a random challenge, enciphers it with the zero-padded
 * key, and then checks the ciphertext through SKF_DevAuth. The key copy lives in a stack buffer
 * that is wiped on every return path. The session key handle is closed whether or not encryption
 * succeeds.
 */
#include "devices/skf_device_auth.h"

#include "devices/skf_error.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>

namespace tessmoor {

uint32_t SkfSymmetricKeyLength(uint32_t algId) {
  switch (algId) {
    case 0x101: case 0x102: case 0x110:        // SM1
    case 0x201: case 0x202: case 0x210:        // SSF33
    case 0x401: case 0x402: case 0x410:        // SM4
    case 0x2001: case 0x2002: case 0x2010:     // AES-128
    case 0x01050000:                           // SM4 under another identifier
      return 16;
    case 0x1001: case 0x1002: case 0x1010:     // DES
      return 8;
    case 0x4001: case 0x4002: case 0x4010:     // 3DES
      return 24;
    default:
      return 0;
  }
}

KeyManagerResult SkfDeviceAuthenticate(const CGMDeviceProxy& proxy, DEVHANDLE device,
                                       uint32_t devAuthAlgId, std::span<const uint8_t> key) {
  if (device == nullptr || !proxy.IsLoaded()) return KMR_MISSING_STATE;
  const uint32_t keyLength = SkfSymmetricKeyLength(devAuthAlgId);
  // A shorter key is accepted. For example, a 10-byte key for an algorithm taking 16 reaches
  // SKF_SetSymmKey as those 10 bytes followed by 6 zeros, because keyBuffer starts zeroed.
  if (key.empty() || keyLength == 0 || key.size() > keyLength) return KMR_BAD_ARGUMENT;

  std::array<uint8_t, 32> keyBuffer{};
  std::memcpy(keyBuffer.data(), key.data(), key.size());
  // The destructor runs on every return below, including the early error returns, so the key copy
  // is cleansed before the function leaves.
  struct Wipe {
    std::array<uint8_t, 32>& bytes;
    ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } wipe{keyBuffer};

  std::array<uint8_t, 16> challenge{};
  // Only the first 8 bytes of the 16-byte challenge are filled by the token; the other 8 stay
  // zero, and all 16 are enciphered below.
  ULONG rc = proxy.Call(&SkfEntryPoints::SKF_GenRandom, device, challenge.data(), ULONG{8});
  if (rc != SAR_OK) return ConvertSkfError(rc);

  HANDLE keyHandle = nullptr;
  rc = proxy.Call(&SkfEntryPoints::SKF_SetSymmKey, device, keyBuffer.data(), devAuthAlgId,
                  &keyHandle);
  if (rc != SAR_OK) return ConvertSkfError(rc);

  BLOCKCIPHERPARAM param{};
  std::array<uint8_t, 64> cipher{};
  // On entry this is the capacity of cipher; SKF_Encrypt overwrites it with the number of bytes
  // written.
  ULONG cipherLength = cipher.size();
  rc = proxy.Call(&SkfEntryPoints::SKF_EncryptInit, keyHandle, param);
  if (rc == SAR_OK) {
    rc = proxy.Call(&SkfEntryPoints::SKF_Encrypt, keyHandle, challenge.data(),
                    ULONG{challenge.size()}, cipher.data(), &cipherLength);
  }
  if (rc == SAR_OK) {
    // The min keeps the length passed within the buffer even if the library reports more than 64.
    rc = proxy.Call(&SkfEntryPoints::SKF_DevAuth, device, cipher.data(),
                    std::min<ULONG>(cipherLength, cipher.size()));
  }
  // This runs after either outcome of the encryption steps; its own result is ignored, so rc from
  // the last step decides the return.
  proxy.Call(&SkfEntryPoints::SKF_CloseHandle, keyHandle);
  return ConvertSkfError(rc);
}

}  // namespace tessmoor
