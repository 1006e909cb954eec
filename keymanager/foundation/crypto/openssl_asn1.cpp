/*
 * Converts SM2 ciphertexts and signatures between their fixed-layout blobs and DER, writing with
 * the der append helpers and reading with der::Reader. ParseSm2Cipher is the single parser of the
 * cipher form and is shared by d2i_SM2Cipher and IsSm2CipherDer, so classification and decoding
 * accept the same inputs. Decoded integers go right-aligned into zero-filled blob fields, and
 * encoding reads fixed-width slices from the end of each field.
 */
#include "foundation/crypto/openssl_asn1.h"

#include "foundation/crypto/der.h"
#include "foundation/crypto/sm2_cipher.h"
#include "foundation/support/trace.h"

#include <algorithm>

namespace tessmoor {
namespace {

// This is the longest INTEGER content accepted for x, y, r and s; a longer one fails the parse
// instead of reaching StoreRightAligned.
constexpr size_t kMaxIntegerBytes = 64;

struct Sm2CipherParts {
  std::span<const uint8_t> x, y, hash, cipher;
};

// The parse is strict at both levels: the input must be one SEQUENCE with nothing after it,
// holding exactly x, y, hash and cipher in that order. A valid ciphertext followed by one extra
// byte is rejected.
bool ParseSm2Cipher(std::span<const uint8_t> der, Sm2CipherParts& parts) {
  der::Reader outer(der);
  std::span<const uint8_t> body;
  if (!outer.Read(der::kSequence, body) || !outer.AtEnd()) return false;
  der::Reader fields(body);
  if (!fields.Read(der::kInteger, parts.x) || !fields.Read(der::kInteger, parts.y) ||
      !fields.Read(der::kOctetString, parts.hash) || !fields.Read(der::kOctetString, parts.cipher) ||
      !fields.AtEnd()) {
    return false;
  }
  auto integerFits = [](std::span<const uint8_t> v) { return !v.empty() && v.size() <= kMaxIntegerBytes; };
  return integerFits(parts.x) && integerFits(parts.y) && parts.hash.size() == sm2blob::kHashBytes &&
         !parts.cipher.empty();
}

// Stores a value right-aligned in a field, the rest zero.
void StoreRightAligned(std::span<const uint8_t> value, std::span<uint8_t> field) {
  // The value must be no longer than the field. A 31-byte value in a 64-byte field leaves 33 zero
  // bytes followed by the value.
  std::fill(field.begin(), field.end(), 0);
  std::copy(value.begin(), value.end(), field.end() - static_cast<std::ptrdiff_t>(value.size()));
}

}  // namespace

bool IsSm2CipherDer(std::span<const uint8_t> der) {
  Sm2CipherParts parts;
  return ParseSm2Cipher(der, parts);
}

KeyManagerResult COpenSSLASN1::i2d_SM2Cipher(std::span<const uint8_t> blob, std::vector<uint8_t>& der) {
  static constexpr const char* kTag = "COpenSSLASN1::i2d_SM2Cipher";
  KM_TRACE_BEGIN(kTag);
  // The fixed part up to the cipher must be present before CipherLen can be read from it.
  if (blob.data() == nullptr || blob.size() < sm2blob::kCipher) {
    KM_TRACE_ERROR(kTag, "pCipherBlob is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  const uint32_t cipherLen = sm2blob::CipherLen(blob);
  if (cipherLen == 0) {
    KM_TRACE_ERROR(kTag, "CipherLen is 0!");
    return KMR_BAD_ARGUMENT;
  }
  // blob.size() is at least kCipher here, so the subtraction cannot wrap.
  if (blob.size() - sm2blob::kCipher < cipherLen) {
    KM_TRACE_ERROR(kTag, "Cipher blob is shorter than its CipherLen! CipherLen=0x%x", cipherLen);
    return KMR_INVALID_DATA;
  }
  std::vector<uint8_t> body;
  // X and Y are taken from the last kCoordinate bytes of their fields.
  der::AppendUnsignedInteger(body, blob.subspan(sm2blob::kX + sm2blob::kCoordinate, sm2blob::kCoordinate));
  der::AppendUnsignedInteger(body, blob.subspan(sm2blob::kY + sm2blob::kCoordinate, sm2blob::kCoordinate));
  der::AppendElement(body, der::kOctetString, blob.subspan(sm2blob::kHash, sm2blob::kHashBytes));
  der::AppendElement(body, der::kOctetString, blob.subspan(sm2blob::kCipher, cipherLen));
  if (body.size() > 0xFFFF) {
    KM_TRACE_ERROR(kTag, "i2d_SM2_Ciphertext() failed!");
    return KMR_ASN1_FAILED;
  }
  // The encoding is built locally and moved into der only at the end, so a failure leaves the
  // caller's vector as it was.
  std::vector<uint8_t> out;
  der::AppendElement(out, der::kSequence, body);
  der = std::move(out);
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult COpenSSLASN1::d2i_SM2Cipher(std::span<const uint8_t> der, std::span<uint8_t> blob) {
  static constexpr const char* kTag = "COpenSSLASN1::d2i_SM2Cipher";
  KM_TRACE_BEGIN(kTag);
  if (der.data() == nullptr || der.empty() || blob.data() == nullptr) {
    KM_TRACE_ERROR(kTag, "Parameter is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  Sm2CipherParts parts;
  // Parsing finishes before the blob is touched, so bad DER or a short blob leaves every blob byte
  // unchanged.
  if (!ParseSm2Cipher(der, parts)) {
    KM_TRACE_ERROR(kTag, "d2i_SM2_Ciphertext() failed!");
    return KMR_ASN1_FAILED;
  }
  // Checking kCipher first keeps the subtraction from wrapping when the blob is smaller than its
  // fixed part.
  if (blob.size() < sm2blob::kCipher || blob.size() - sm2blob::kCipher < parts.cipher.size()) {
    KM_TRACE_ERROR(kTag, "Buffer is too small! The requested buffer length: 0x%zx, but input buffer length:0x%zx",
                   sm2blob::kCipher + parts.cipher.size(), blob.size());
    return KMR_BUFFER_TOO_SMALL;
  }
  StoreRightAligned(parts.x, blob.subspan(sm2blob::kX, sm2blob::kField));
  StoreRightAligned(parts.y, blob.subspan(sm2blob::kY, sm2blob::kField));
  std::copy(parts.hash.begin(), parts.hash.end(), blob.begin() + sm2blob::kHash);
  sm2blob::SetCipherLen(blob, static_cast<uint32_t>(parts.cipher.size()));
  std::copy(parts.cipher.begin(), parts.cipher.end(), blob.begin() + sm2blob::kCipher);
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult COpenSSLASN1::i2d_SM2Signature(const Sm2SignatureBlob& sig, std::vector<uint8_t>& der) {
  static constexpr const char* kTag = "COpenSSLASN1::i2d_SM2Signature";
  KM_TRACE_BEGIN(kTag);
  if (sig.bitLength != 256 && sig.bitLength != 512) {
    KM_TRACE_ERROR(kTag, "BitLen is wrong! BitLen=0x%x", sig.bitLength);
    return KMR_BAD_ARGUMENT;
  }
  // n is 32 for a 256-bit signature and 64 for a 512-bit one.
  const size_t n = sig.bitLength / 8;
  std::vector<uint8_t> body;
  der::AppendUnsignedInteger(body, std::span(sig.r).last(n));
  der::AppendUnsignedInteger(body, std::span(sig.s).last(n));
  std::vector<uint8_t> out;
  der::AppendElement(out, der::kSequence, body);
  der = std::move(out);
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult COpenSSLASN1::d2i_SM2Signature(std::span<const uint8_t> der, Sm2SignatureBlob& sig) {
  static constexpr const char* kTag = "COpenSSLASN1::d2i_SM2Signature";
  KM_TRACE_BEGIN(kTag);
  if (der.data() == nullptr || der.empty()) {
    KM_TRACE_ERROR(kTag, "Parameter is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  der::Reader outer(der);
  std::span<const uint8_t> body, r, s;
  // Signature parsing is as strict as cipher parsing: one SEQUENCE of exactly two INTEGERs with
  // nothing trailing. sig is written only after every check passes.
  bool ok = outer.Read(der::kSequence, body) && outer.AtEnd();
  if (ok) {
    der::Reader fields(body);
    ok = fields.Read(der::kInteger, r) && fields.Read(der::kInteger, s) && fields.AtEnd();
  }
  auto fits = [](std::span<const uint8_t> v) { return !v.empty() && v.size() <= kMaxIntegerBytes; };
  if (!ok || !fits(r) || !fits(s)) {
    KM_TRACE_ERROR(kTag, "d2i_ECDSA_SIG() failed!");
    return KMR_ASN1_FAILED;
  }
  // Each field is zero-filled first, so a shorter r or s leaves none of the earlier contents
  // behind.
  StoreRightAligned(r, sig.r);
  StoreRightAligned(s, sig.s);
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

}  // namespace tessmoor
