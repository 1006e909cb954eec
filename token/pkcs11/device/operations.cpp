// The asymmetric operations on the card (RSA and SM2, with the PKCS#1
// blocks made and checked on the host) and the symmetric ones (SM1, SM4).
#include "device_common.h"
#include "pkcs1_block.h"

namespace halvex {

using device::kLogFile;

namespace {

// Copies `bytes` into the caller's buffer when it fits.
uint32_t deliver(std::span<const uint8_t> bytes, std::span<uint8_t> out, uint32_t* outLength) {
  *outLength = static_cast<uint32_t>(bytes.size());
  // outLength is set to the full size before the size check, so a buffer that is too small still
  // tells the caller how many bytes it needs; nothing is copied in that case.
  if (out.size() < bytes.size()) return SAR_BUFFER_TOO_SMALL;
  // memmove works even when out overlaps bytes. The emptiness check keeps an empty span's possibly
  // null pointer from reaching memmove.
  if (!bytes.empty()) std::memmove(out.data(), bytes.data(), bytes.size());
  return SAR_OK;
}

// The modulus length of a key of `bits` bits (at most 256 bytes).
size_t modulusBytes(uint32_t bits) { return std::min<size_t>((bits + 7) / 8, 256); }

}  // namespace

// Runs the raw public-key operation on the card with a key the caller supplies, not one stored on
// the token. With pad the result is parsed as a PKCS#1 block and only the data inside it is
// returned; without pad the whole result is returned.
uint32_t CII_Kiv_RSAPublicDecrypt(DEVHANDLE device, std::span<const uint8_t> data,
                                  std::span<uint8_t> out, uint32_t* outLength, bool pad,
                                  const RsaPublicKey& key) {
  RSAPUBLICKEYBLOBEX blob{};
  toBlob(key, &blob);
  // 512 bytes holds the output for any modulus up to 4096 bits. length goes in as that capacity
  // and is read back as the count written.
  std::array<uint8_t, 512> result{};
  ULONG length = static_cast<ULONG>(result.size());
  const uint32_t rc = SKF_CALL(SKF_ExtRSAPubKeyOperation, device, &blob,
                               const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()),
                               result.data(), &length);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_RSAPublicDecrypt", "SKF_ExtRSAPubKeyOperation", rc);
    return rc;
  }
  // The clamp stops a reported length larger than the buffer from reaching past it.
  std::span<uint8_t> block(result.data(), std::min<size_t>(length, result.size()));
  if (!pad) return deliver(block, out, outLength);
  uint32_t dataLength = 0;
  // The same span is passed as both input and output, so the block is parsed in place, and the
  // first dataLength bytes of block are then delivered.
  const uint32_t code = RSA_GetDataPkcs1Block(block, &dataLength, kPkcs1Public, block, 0);
  if (code != kPkcs1Ok) {
    HLOG_ERROR("------------>CII_Kiv_RSAPublicDecrypt.RSA_GetDataPkcs1Block", code);
    // Every parse failure is returned as kRsaBlockInvalid; the parser's own code is only logged.
    return kRsaBlockInvalid;
  }
  return deliver(block.first(dataLength), out, outLength);
}

// Uses the container's private key. With pad, a type 1 PKCS#1 block of modulus length is built on
// the host; without pad, the data goes to the card unchanged.
uint32_t CII_Kiv_RSAPrivateEncrypt(HCONTAINER container, uint32_t keySpec, uint32_t bits,
                                   std::span<const uint8_t> data, std::span<uint8_t> out,
                                   uint32_t* outLength, bool pad) {
  std::array<uint8_t, 512> block{};
  std::span<const uint8_t> input = data;
  if (pad) {
    // For example, bits 2048 gives k 256, bits 1023 rounds up to 128, and anything above 2048 bits
    // is capped at 256 bytes.
    const size_t k = modulusBytes(bits);
    // Eleven bytes of overhead must fit: 00, 01, at least eight FF bytes and a 00 separator. With
    // k 128, data may be at most 117 bytes.
    if (data.size() + 11 > k) {
      HLOG_ERROR("------------>CII_Kiv_RSAPrivateEncrypt.RSA_PutDataPkcs1Block", 0x20);
      return kRsaBlockInvalid;
    }
    // 00 01 FF..FF 00 data, k bytes in all.
    block[0] = 0x00;
    block[1] = 0x01;
    // Worked case with k 128 and 20 data bytes: 105 FF bytes fill positions 2 to 106, the zero
    // separator sits at 107, and the data fills 108 to 127.
    std::memset(block.data() + 2, 0xFF, k - data.size() - 3);
    block[k - data.size() - 1] = 0x00;
    if (!data.empty()) std::memcpy(block.data() + k - data.size(), data.data(), data.size());
    input = std::span<const uint8_t>(block.data(), k);
  }
  std::array<uint8_t, 512> result{};
  ULONG length = static_cast<ULONG>(result.size());
  const uint32_t rc = SKF_CALL(SKF_IntRSAPriKeyOperation, container, keySpec,
                               const_cast<BYTE*>(input.data()), static_cast<ULONG>(input.size()),
                               result.data(), &length);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_RSAPrivateEncrypt", "SKF_IntRSAPriKeyOperation", rc);
    return rc;
  }
  return deliver(std::span<const uint8_t>(result.data(), std::min<size_t>(length, result.size())),
                 out, outLength);
}

// Decrypts with the container's private key; with pad, the PKCS#1 block is checked and stripped on
// the host. Once the card call succeeds, every path wipes all of result before returning.
uint32_t CII_Kiv_RSAPrivateDecrypt(HCONTAINER container, uint32_t bits,
                                   std::span<const uint8_t> data, std::span<uint8_t> out,
                                   uint32_t* outLength, bool pad, uint32_t keySpec) {
  std::array<uint8_t, 512> result{};
  ULONG length = static_cast<ULONG>(result.size());
  const uint32_t rc = SKF_CALL(SKF_IntRSAPriKeyOperation, container, keySpec,
                               const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()),
                               result.data(), &length);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_RSAPrivateDecrypt", "SKF_IntRSAPriKeyOperation", rc);
    return rc;
  }
  std::span<uint8_t> block(result.data(), std::min<size_t>(length, result.size()));
  uint32_t dataLength = 0;
  if (pad) {
    const uint32_t code = RSA_GetDataPkcs1Block(block, &dataLength, kPkcs1Private, block, bits / 8);
    // Bytes past the extracted data, padding included, are wiped immediately, before the parse
    // result is even checked.
    OPENSSL_cleanse(result.data() + dataLength, result.size() - dataLength);
    if (code != kPkcs1Ok) {
      OPENSSL_cleanse(result.data(), result.size());
      HLOG_ERROR("------------>CII_Kiv_RSAPrivateDecrypt.RSA_GetDataPkcs1Block", code);
      return kRsaBlockInvalid;
    }
    block = block.first(dataLength);
  }
  // deliver's result, SAR_BUFFER_TOO_SMALL included, is held so that the wipe below runs on every
  // outcome.
  const uint32_t delivered = deliver(block, out, outLength);
  OPENSSL_cleanse(result.data(), result.size());
  return delivered;
}

// Encrypts with an SM2 public key the caller supplies; the card fills a fixed-size cipher blob.
uint32_t CII_Kiv_ECCPublicEncrypt(DEVHANDLE device, std::span<const uint8_t> data,
                                  const Sm2PublicKey& key, std::span<uint8_t> out,
                                  uint32_t* outLength) {
  // The blob has room for 512 bytes of cipher.
  if (data.size() > ECCCIPHERBLOB_CIPHER_AREA_LEN) return SAR_INVALIDPARAMERR;
  ECCPUBLICKEYBLOB blob{};
  toBlob(key, &blob);
  // cipher is a byte array the size of the blob, cast to the SKF struct type for the call.
  std::array<uint8_t, kEccCipherBlobLength> cipher{};
  const uint32_t rc =
      SKF_CALL(SKF_ExtECCEncrypt, device, &blob, const_cast<BYTE*>(data.data()),
               static_cast<ULONG>(data.size()), reinterpret_cast<PECCCIPHERBLOB>(cipher.data()));
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_ECCPublicEncrypt", "SKF_ExtECCEncrypt", rc);
    return rc;
  }
  // The whole fixed-length blob is delivered, so on success outLength is kEccCipherBlobLength
  // whatever the data length.
  return deliver(cipher, out, outLength);
}

// Only a blob of exactly kEccCipherBlobLength bytes is accepted, which is the length
// ECCPublicEncrypt delivers.
uint32_t CII_Kiv_ECCPrivateDecrypt(HCONTAINER container, std::span<const uint8_t> cipherBlob,
                                   std::span<uint8_t> out, uint32_t* outLength,
                                   uint32_t keySpec) {
  if (cipherBlob.size() != kEccCipherBlobLength) {
    HLOG_ERROR("------------>CII_Kiv_ECCPrivateDecrypt inputdatalen err", SAR_INVALIDPARAMERR);
    return SAR_INVALIDPARAMERR;
  }
  // The caller's const bytes are copied into a local writable array of the struct's size before
  // the cast.
  std::array<uint8_t, kEccCipherBlobLength> cipher{};
  std::memcpy(cipher.data(), cipherBlob.data(), cipher.size());
  // The plaintext capacity equals the blob's cipher area, which is the most the blob can carry.
  std::array<uint8_t, ECCCIPHERBLOB_CIPHER_AREA_LEN> plain{};
  ULONG length = static_cast<ULONG>(plain.size());
  const uint32_t rc =
      SKF_CALL(SKF_IntECCDecrypt, container, keySpec, reinterpret_cast<PECCCIPHERBLOB>(cipher.data()),
               plain.data(), &length);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_ECCPrivateDecrypt", "SKF_IntECCDecrypt", rc);
    return rc;
  }
  const uint32_t delivered = deliver(
      std::span<const uint8_t>(plain.data(), std::min<size_t>(length, plain.size())), out,
      outLength);
  // The plaintext copy is wiped whether or not it fitted the caller's buffer.
  OPENSSL_cleanse(plain.data(), plain.size());
  return delivered;
}

// The signature is delivered as the raw bytes of the ECCSIGNATUREBLOB struct, the same layout
// ECCVerifyData copies back in.
uint32_t CII_Kiv_ECCSignData(HCONTAINER container, std::span<const uint8_t> digest,
                             std::span<uint8_t> signature, uint32_t* signatureLength) {
  ECCSIGNATUREBLOB blob{};
  const uint32_t rc = SKF_CALL(SKF_ECCSignData, container, const_cast<BYTE*>(digest.data()),
                               static_cast<ULONG>(digest.size()), &blob);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_ECCSignData", "SKF_ECCSignData", rc);
    return rc;
  }
  return deliver(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&blob), sizeof blob),
                 signature, signatureLength);
}

uint32_t CII_Kiv_ECCVerifyData(DEVHANDLE device, std::span<const uint8_t> data,
                               std::span<const uint8_t> signature, const Sm2PublicKey& key) {
  // The length is checked here, ahead of the memcpy of sizeof sig bytes below.
  if (signature.size() != kEccSignatureLength) {
    HLOG_ERROR("------------>CII_Kiv_ECCVerifyData signature len err", SAR_INVALIDPARAMERR);
    return SAR_INVALIDPARAMERR;
  }
  ECCPUBLICKEYBLOB blob{};
  toBlob(key, &blob);
  ECCSIGNATUREBLOB sig{};
  std::memcpy(&sig, signature.data(), sizeof sig);
  // Any non-OK code, a failed verification included, is logged and returned unchanged.
  const uint32_t rc = SKF_CALL(SKF_ECCVerify, device, &blob, const_cast<BYTE*>(data.data()),
                               static_cast<ULONG>(data.size()), &sig);
  if (rc != SAR_OK) DEVICE_FAIL("CII_Kiv_ECCVerifyData", "SKF_ECCVerify", rc);
  return rc;
}

// ---- symmetric ------------------------------------------------------------------
namespace {

// Setup shared by encryption and decryption: init is the SKF init call to run, and initName names
// it in the log. On any failure *key is left null, so the caller never holds a half-made handle.
template <typename InitFn>
uint32_t cipherInit(const char* operation, const char* initName, InitFn init, DEVHANDLE device,
                    std::span<const uint8_t> keyBytes, uint32_t algId,
                    std::span<const uint8_t> iv, uint32_t paddingType, HANDLE* key) {
  *key = nullptr;
  BLOCKCIPHERPARAM param{};
  // An IV longer than the parameter's field is refused before any key is set on the card.
  if (iv.size() > sizeof param.IV) return SAR_INVALIDPARAMERR;
  // SKF_SetSymmKey reads as many key bytes as the algorithm takes (at most
  // 32): the key goes in a zeroed buffer of that size.
  std::array<uint8_t, 32> keyBuffer{};
  // Keys longer than 32 bytes are cut to 32 and shorter ones are zero-padded; a 16-byte SM4 key,
  // for example, fills the first half.
  std::memcpy(keyBuffer.data(), keyBytes.data(), std::min(keyBytes.size(), keyBuffer.size()));
  uint32_t rc = SKF_CALL(SKF_SetSymmKey, device, keyBuffer.data(), algId, key);
  // The local copy is wiped right after the call, whether or not it succeeded.
  OPENSSL_cleanse(keyBuffer.data(), keyBuffer.size());
  if (rc != SAR_OK) {
    device::logFailure(operation, "SKF_SetSymmKey", rc, __LINE__);
    *key = nullptr;
    return rc;
  }
  // An empty iv leaves the zeroed IV in place with an IVLen of 0.
  if (!iv.empty()) std::memcpy(param.IV, iv.data(), iv.size());
  param.IVLen = static_cast<ULONG>(iv.size());
  param.PaddingType = paddingType;
  param.FeedBitLen = 0;
  rc = init(*key, param);
  if (rc != SAR_OK) {
    // The handle is closed here when init fails, because the caller receives null and could not
    // close it.
    SKF_CALL(SKF_CloseHandle, *key);
    *key = nullptr;
    device::logFailure(operation, initName, rc, __LINE__);
    return rc;
  }
  return SAR_OK;
}

}  // namespace

uint32_t CII_Kiv_EncryptInit(DEVHANDLE device, std::span<const uint8_t> keyBytes, uint32_t algId,
                             std::span<const uint8_t> iv, uint32_t paddingType, HANDLE* key) {
  return cipherInit(
      "CII_Kiv_EncryptInit", "SKF_EncryptInit",
      [](HANDLE k, BLOCKCIPHERPARAM p) { return SKF_CALL(SKF_EncryptInit, k, p); }, device,
      keyBytes, algId, iv, paddingType, key);
}

uint32_t CII_Kiv_DecryptInit(DEVHANDLE device, std::span<const uint8_t> keyBytes, uint32_t algId,
                             std::span<const uint8_t> iv, uint32_t paddingType, HANDLE* key) {
  return cipherInit(
      "CII_Kiv_DecryptInit", "SKF_DecryptInit",
      [](HANDLE k, BLOCKCIPHERPARAM p) { return SKF_CALL(SKF_DecryptInit, k, p); }, device,
      keyBytes, algId, iv, paddingType, key);
}

// length goes in as the capacity of out, and *outLength takes whatever SKF left in it, even when
// the call failed.
uint32_t CII_Kiv_EncryptUpdate(HANDLE key, std::span<const uint8_t> data, std::span<uint8_t> out,
                               uint32_t* outLength) {
  ULONG length = static_cast<ULONG>(out.size());
  const uint32_t rc = SKF_CALL(SKF_EncryptUpdate, key, const_cast<BYTE*>(data.data()),
                               static_cast<ULONG>(data.size()), out.data(), &length);
  *outLength = length;
  if (rc != SAR_OK) DEVICE_FAIL("CII_Kiv_EncryptUpdate", "SKF_EncryptUpdate", rc);
  return rc;
}

uint32_t CII_Kiv_DecryptUpdate(HANDLE key, std::span<const uint8_t> data, std::span<uint8_t> out,
                               uint32_t* outLength) {
  ULONG length = static_cast<ULONG>(out.size());
  const uint32_t rc = SKF_CALL(SKF_DecryptUpdate, key, const_cast<BYTE*>(data.data()),
                               static_cast<ULONG>(data.size()), out.data(), &length);
  *outLength = length;
  if (rc != SAR_OK) DEVICE_FAIL("CII_Kiv_DecryptUpdate", "SKF_DecryptUpdate", rc);
  return rc;
}

}  // namespace halvex
