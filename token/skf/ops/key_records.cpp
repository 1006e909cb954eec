// Laying the SKF key records into card data and filling them from answers.
#include "key_records.h"

#include "cos/byte_order.h"
#include "skf/skf.h"

#include <algorithm>
#include <cstddef>

namespace pemberx::records {

// The byte layouts here are those of the interface's structs.
static_assert(sizeof(RSAPUBLICKEYBLOB) == kRsaPublicKeyBlobSize);
// Each size and offset is checked at compile time against the skf.h struct, so a mismatch stops
// the build instead of misplacing bytes in a caller's record.
static_assert(sizeof(RSAPUBLICKEYBLOBEX) == kRsaPublicKeyBlobExSize);
static_assert(sizeof(RSAPRIVATEKEYBLOBEX) == kRsaPrivateKeyBlobExSize);
static_assert(sizeof(ECCPUBLICKEYBLOB) == kEccPublicKeyBlobSize);
static_assert(sizeof(ECCPRIVATEKEYBLOB) == kEccPrivateKeyBlobSize);
static_assert(sizeof(ECCSIGNATUREBLOB) == kEccSignatureBlobSize);
static_assert(sizeof(BLOCKCIPHERPARAM) == kBlockCipherParamSize);
static_assert(offsetof(ECCPUBLICKEYBLOB, XCoordinate) == kEccPubX);
static_assert(offsetof(ECCPUBLICKEYBLOB, YCoordinate) == kEccPubY);
static_assert(offsetof(ECCPRIVATEKEYBLOB, PrivateKey) == kEccPriKey);
static_assert(offsetof(ECCCIPHERBLOB, XCoordinate) == kEccCipherX);
static_assert(offsetof(ECCCIPHERBLOB, YCoordinate) == kEccCipherY);
static_assert(offsetof(ECCCIPHERBLOB, HASH) == kEccCipherHash);
static_assert(offsetof(ECCCIPHERBLOB, CipherLen) == kEccCipherLen);
static_assert(offsetof(ECCCIPHERBLOB, Cipher) == kEccCipherData);
// Cipher starts right where the 164-byte header ends, so cipher data sits at blob +
// kEccCipherBlobHeaderSize.
static_assert(kEccCipherData == kEccCipherBlobHeaderSize);
static_assert(kEccCipherBlobFullSize == ECCCIPHERBLOB_FULL_LEN);
static_assert(offsetof(ECCSIGNATUREBLOB, r) == kEccSigR);
static_assert(offsetof(ECCSIGNATUREBLOB, s) == kEccSigS);
static_assert(offsetof(ENVELOPEDKEYBLOB, ulSymmAlgID) == kEnvSymmAlgId);
static_assert(offsetof(ENVELOPEDKEYBLOB, ulBits) == kEnvBits);
static_assert(offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey) == kEnvEncryptedPriKey);
static_assert(offsetof(ENVELOPEDKEYBLOB, PubKey) == kEnvPubKey);
static_assert(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == kEnvCipherBlob);
static_assert(offsetof(RSAPUBLICKEYBLOBEX, Modulus) == kRsaPubModulus);
static_assert(offsetof(RSAPUBLICKEYBLOBEX, PublicExponent) == kRsaPubExponent);
// BitLen of RSAPUBLICKEYBLOB sits right after its 4-byte AlgID, which is why skipping those bytes
// gives the RSAPUBLICKEYBLOBEX layout.
static_assert(offsetof(RSAPUBLICKEYBLOB, BitLen) == kRsaBlobAlgIdSize);
static_assert(offsetof(RSAPRIVATEKEYBLOBEX, PrivateExponent) == kRsaPriPrivateExponent);
static_assert(offsetof(RSAPRIVATEKEYBLOBEX, Prime1) == kRsaPriPrime1);
static_assert(offsetof(RSAPRIVATEKEYBLOBEX, Prime2) == kRsaPriPrime2);
static_assert(offsetof(RSAPRIVATEKEYBLOBEX, Prime1Exponent) == kRsaPriPrime1Exponent);
static_assert(offsetof(RSAPRIVATEKEYBLOBEX, Prime2Exponent) == kRsaPriPrime2Exponent);
static_assert(offsetof(RSAPRIVATEKEYBLOBEX, Coefficient) == kRsaPriCoefficient);
static_assert(offsetof(BLOCKCIPHERPARAM, IVLen) == kParamIvLen);
static_assert(offsetof(BLOCKCIPHERPARAM, PaddingType) == kParamPaddingType);
static_assert(offsetof(BLOCKCIPHERPARAM, FeedBitLen) == kParamFeedBitLen);

namespace {

// An SM2 value is 32 bytes (256 bits) in a 64-byte field; the 256-byte modulus field fits 2048
// bits, and each 128-byte CRT field fits half of that.
constexpr std::size_t kSm2ValueSize = 32;
constexpr std::size_t kSm2FieldSize = 64;
constexpr std::size_t kRsaModulusField = 256;
constexpr std::size_t kRsaHalfField = 128;
constexpr std::size_t kRsaExponentSize = 4;
// X, Y, HASH after the lead of a ciphertext answer, then CipherLen.
constexpr std::size_t kCipherAnswerFixed = kAnswerLead + 3 * kSm2ValueSize + 4;

// The last `size` bytes of the `fieldSize`-byte field at `offset`.
std::span<const std::uint8_t> RightEnd(std::span<const std::uint8_t> record, std::size_t offset,
                                       std::size_t fieldSize, std::size_t size) {
  // size must not exceed fieldSize. Example: prime 1 of a 1024-bit key (offset 520, field 128,
  // size 64) gives bytes 584 to 647.
  return record.subspan(offset + fieldSize - size, size);
}
Bytes32 Value32(std::span<const std::uint8_t> record, std::size_t offset) {
  // Bytes 32 to 63 of the field; X of a public key at offset 4 gives bytes 36 to 67.
  return Bytes32(record.subspan(offset + kSm2FieldSize - kSm2ValueSize, kSm2ValueSize));
}
std::uint32_t U32LEAt(std::span<const std::uint8_t> record, std::size_t offset) {
  // first<4> makes the fixed 4-byte span that ReadUInt32LE takes; offset + 4 must lie inside
  // record.
  return ReadUInt32LE(record.subspan(offset).first<4>());
}

// `value` into the right end of the `fieldSize`-byte field at `offset`.
void PutRight(std::span<std::uint8_t> record, std::size_t offset, std::size_t fieldSize,
              std::span<const std::uint8_t> value) {
  // value must be no longer than fieldSize. Example: a 32-byte X at kEccPubX lands at 4 + 64 - 32
  // = 36; the bytes in front are not touched.
  std::copy(value.begin(), value.end(), record.begin() + static_cast<std::ptrdiff_t>(
                                                             offset + fieldSize - value.size()));
}
void PutU32LE(std::span<std::uint8_t> record, std::size_t offset, std::uint32_t value) {
  // Low byte first: 256 is written as 00 01 00 00.
  for (std::size_t i = 0; i < 4; ++i) record[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Consumes the answer's fields in order.
class AnswerReader {
 public:
  explicit AnswerReader(std::span<const std::uint8_t> answer) : answer_(answer) {}
  // Does no bounds check of its own; every filler checks the answer's full length before it reads
  // anything.
  std::span<const std::uint8_t> Take(std::size_t n) {
    auto field = answer_.subspan(pos_, n);
    pos_ += n;
    return field;
  }

 private:
  std::span<const std::uint8_t> answer_;
  std::size_t pos_ = 0;
};

}  // namespace

EccPublicKey EccPublicKeyOf(EccPublicKeyBlob blob) {
  // BitLen is passed on as the record holds it, without checking that it is 256.
  return {U32LEAt(blob, 0), Value32(blob, kEccPubX), Value32(blob, kEccPubY)};
}

Bytes32 EccPrivateKeyOf(EccPrivateKeyBlob blob) { return Value32(blob, kEccPriKey); }

std::uint32_t EccPrivateBitLenOf(EccPrivateKeyBlob blob) { return U32LEAt(blob, 0); }

EccSignature EccSignatureOf(EccSignatureBlob blob) {
  return {Value32(blob, kEccSigR), Value32(blob, kEccSigS)};
}

std::uint32_t EccCipherLenOf(std::span<const std::uint8_t, kEccCipherBlobHeaderSize> header) {
  return U32LEAt(header, kEccCipherLen);
}

std::optional<EccCipher> EccCipherOf(const std::uint8_t* blob, std::uint32_t maxCipherLen) {
  // Only the header is viewed here; the cipher bytes behind it are touched only after CipherLen
  // passes the bound.
  const std::span<const std::uint8_t, kEccCipherBlobHeaderSize> header(blob,
                                                                       kEccCipherBlobHeaderSize);
  const std::uint32_t cipherLen = EccCipherLenOf(header);
  if (cipherLen > maxCipherLen) return std::nullopt;
  // Example: CipherLen 16 with a bound of 512 yields a 16-byte view starting at blob + 164.
  return EccCipher{Value32(header, kEccCipherX), Value32(header, kEccCipherY),
                   Bytes32(header.subspan(kEccCipherHash, kSm2ValueSize)),
                   std::span<const std::uint8_t>(blob + kEccCipherData, cipherLen)};
}

std::optional<EnvelopedEccKey> EnvelopedEccKeyOf(const std::uint8_t* blob,
                                                 std::uint32_t maxCipherLen) {
  // These are the 208 bytes before ECCCipherBlob. The cipher is bounded first, so a refused
  // CipherLen returns nothing; cbEncryptedPriKey is a 64-byte field at 12, so its value is bytes
  // 44 to 75.
  const std::span<const std::uint8_t, kEnvCipherBlob> fixed(blob, kEnvCipherBlob);
  const std::optional<EccCipher> wrapped = EccCipherOf(blob + kEnvCipherBlob, maxCipherLen);
  if (!wrapped) return std::nullopt;
  return EnvelopedEccKey{
      .symmAlgId = U32LEAt(fixed, kEnvSymmAlgId),
      .bits = U32LEAt(fixed, kEnvBits),
      .publicKey = EccPublicKeyOf(EccPublicKeyBlob(fixed.subspan(kEnvPubKey, kEccPublicKeyBlobSize))),
      .wrappedKey = *wrapped,
      .encryptedPrivateKey = Value32(fixed, kEnvEncryptedPriKey),
  };
}

std::uint32_t RsaBitLenOf(std::span<const std::uint8_t, 4> bitLenField) {
  return ReadUInt32LE(bitLenField);
}

std::optional<RsaPublicKey> RsaPublicKeyOf(RsaPublicKeyBlobEx blob) {
  const std::uint32_t bitLen = RsaBitLenOf(blob.first<4>());
  if (!IsRsaBitLen(bitLen)) return std::nullopt;
  // Example: 1024 bits take the last 128 bytes of the modulus field (bytes 132 to 259), while 2048
  // bits fill all 256; the exponent is its 4 bytes as stored.
  return RsaPublicKey{bitLen, RightEnd(blob, kRsaPubModulus, kRsaModulusField, bitLen / 8),
                      blob.subspan<kRsaPubExponent, kRsaExponentSize>()};
}

std::optional<RsaCrtKey> RsaCrtKeyOf(RsaPrivateKeyBlobEx blob) {
  const std::uint32_t bitLen = RsaBitLenOf(blob.first<4>());
  if (!IsRsaBitLen(bitLen)) return std::nullopt;
  // BitLen/16 bytes per CRT value: 64 for 1024 bits, 128 (the whole field) for 2048.
  const std::size_t half = bitLen / 16;
  return RsaCrtKey{bitLen,
                   RightEnd(blob, kRsaPriPrime1, kRsaHalfField, half),
                   RightEnd(blob, kRsaPriPrime2, kRsaHalfField, half),
                   RightEnd(blob, kRsaPriPrime1Exponent, kRsaHalfField, half),
                   RightEnd(blob, kRsaPriPrime2Exponent, kRsaHalfField, half),
                   RightEnd(blob, kRsaPriCoefficient, kRsaHalfField, half)};
}

std::optional<BlockParam> BlockParamOf(std::uint32_t algId, BlockCipherParamBytes param) {
  const std::uint32_t ivLen = U32LEAt(param, kParamIvLen);
  // kParamIvLen is both the offset of IVLen and the size of the IV field in front of it, so the
  // bound is 32; an IVLen of 16 yields bytes 0 to 15.
  if (ivLen > kParamIvLen) return std::nullopt;
  return BlockParam{algId, param.first(ivLen), U32LEAt(param, kParamPaddingType),
                    U32LEAt(param, kParamFeedBitLen)};
}

bool FillEccPublicKey(EccPublicKeyBlobOut blob, std::span<const std::uint8_t> xy) {
  if (xy.size() < 2 * kSm2ValueSize) return false;
  // BitLen is always written as 256; any bytes of xy beyond the first 64 are ignored.
  PutU32LE(blob, 0, kSm2BitLen);
  PutRight(blob, kEccPubX, kSm2FieldSize, xy.first(kSm2ValueSize));
  PutRight(blob, kEccPubY, kSm2FieldSize, xy.subspan(kSm2ValueSize, kSm2ValueSize));
  return true;
}

void FillEccPrivateKey(EccPrivateKeyBlobOut blob, Bytes32 privateKey) {
  PutU32LE(blob, 0, kSm2BitLen);
  PutRight(blob, kEccPriKey, kSm2FieldSize, privateKey);
}

bool FillEccSignature(EccSignatureBlobOut blob, std::span<const std::uint8_t> answer) {
  // Needs the 4 lead bytes plus r and s, 68 in all, before anything is written.
  if (answer.size() < kAnswerLead + 2 * kSm2ValueSize) return false;
  AnswerReader in(answer);
  in.Take(kAnswerLead);
  PutRight(blob, kEccSigR, kSm2FieldSize, in.Take(kSm2ValueSize));
  PutRight(blob, kEccSigS, kSm2FieldSize, in.Take(kSm2ValueSize));
  return true;
}

std::optional<EccCipherAnswer> ParseEccCipherAnswer(std::span<const std::uint8_t> answer,
                                                    std::uint32_t maxCipherLen) {
  // kCipherAnswerFixed is 4 + 96 + 4 = 104, and CipherLen is its last 4 bytes, 100 to 103, read
  // big-endian.
  if (answer.size() < kCipherAnswerFixed) return std::nullopt;
  const std::uint32_t cipherLen =
      ReadUInt32BE(answer.subspan<kCipherAnswerFixed - 4, 4>());
  // The length is compared by subtracting from a size already known to be at least 104, so no sum
  // can wrap. Example: a 130-byte answer with CipherLen 16 passes and gives size 120, leaving 10
  // bytes after the cipher.
  if (cipherLen > maxCipherLen || answer.size() - kCipherAnswerFixed < cipherLen) {
    return std::nullopt;
  }
  return EccCipherAnswer{cipherLen, kCipherAnswerFixed + cipherLen};
}

void FillEccCipher(std::uint8_t* blob, std::span<const std::uint8_t> answer,
                   const EccCipherAnswer& parsed) {
  // The caller's record must hold 164 + cipherLen bytes, and parsed must come from
  // ParseEccCipherAnswer on this same answer, which keeps every Take below inside it.
  const std::span<std::uint8_t> record(blob, kEccCipherBlobHeaderSize + parsed.cipherLen);
  AnswerReader in(answer.first(parsed.size));
  in.Take(kAnswerLead);
  PutRight(record, kEccCipherX, kSm2FieldSize, in.Take(kSm2ValueSize));
  PutRight(record, kEccCipherY, kSm2FieldSize, in.Take(kSm2ValueSize));
  // HASH has a 32-byte field, so right-aligning it is a plain copy.
  PutRight(record, kEccCipherHash, kSm2ValueSize, in.Take(kSm2ValueSize));
  // The card's big-endian CipherLen is skipped; the record gets the little-endian value written
  // next.
  in.Take(4);
  PutU32LE(record, kEccCipherLen, parsed.cipherLen);
  // A field size equal to cipherLen makes this a plain copy starting at offset 164.
  PutRight(record, kEccCipherData, parsed.cipherLen, in.Take(parsed.cipherLen));
}

bool FillRsaPublicKeyEx(RsaPublicKeyBlobExOut blob, std::uint32_t bitLen,
                        std::span<const std::uint8_t> answer) {
  // A 1024-bit key needs at least 128 + 4 = 132 answer bytes.
  if (!IsRsaBitLen(bitLen) || answer.size() < bitLen / 8 + kRsaExponentSize) return false;
  AnswerReader in(answer);
  PutU32LE(blob, 0, bitLen);
  PutRight(blob, kRsaPubModulus, kRsaModulusField, in.Take(bitLen / 8));
  PutRight(blob, kRsaPubExponent, kRsaExponentSize, in.Take(kRsaExponentSize));
  return true;
}

bool FillRsaPrivateKeyEx(RsaPrivateKeyBlobExOut blob, std::uint32_t bitLen,
                         std::span<const std::uint8_t> answer) {
  // RsaKeyPairAnswerSize gives 580 bytes for 1024 bits and 1156 for 2048, so this check covers
  // every Take below.
  if (!IsRsaBitLen(bitLen) || answer.size() < RsaKeyPairAnswerSize(bitLen)) return false;
  const std::size_t full = bitLen / 8;
  const std::size_t half = bitLen / 16;
  AnswerReader in(answer);
  PutU32LE(blob, 0, bitLen);
  PutRight(blob, kRsaPubModulus, kRsaModulusField, in.Take(full));
  PutRight(blob, kRsaPubExponent, kRsaExponentSize, in.Take(kRsaExponentSize));
  PutRight(blob, kRsaPriPrivateExponent, kRsaModulusField, in.Take(full));
  // The offsets are listed in the answer's order, and each half value goes into the right end of
  // its 128-byte field.
  for (std::size_t offset : {kRsaPriPrime1, kRsaPriPrime2, kRsaPriPrime1Exponent,
                             kRsaPriPrime2Exponent, kRsaPriCoefficient}) {
    PutRight(blob, offset, kRsaHalfField, in.Take(half));
  }
  return true;
}

std::uint32_t PublicKeyAnswerBitLen(std::span<const std::uint8_t> answer) {
  // Big-endian, as the card sends lengths; an answer under 4 bytes gives 0, which matches no key
  // size.
  return answer.size() < 4 ? 0 : ReadUInt32BE(answer.first<4>());
}

std::optional<PublicKeyAnswer> ParsePublicKeyAnswer(std::span<const std::uint8_t> answer) {
  const std::uint32_t bitLen = PublicKeyAnswerBitLen(answer);
  PublicKeyKind kind = PublicKeyKind::sm2;
  std::size_t keySize = 0;
  if (IsRsaBitLen(bitLen)) {
    kind = PublicKeyKind::rsa;
    keySize = bitLen / 8 + kRsaExponentSize;
  } else if (bitLen == kSm2BitLen) {
    keySize = 2 * kSm2ValueSize;
  } else {
    return std::nullopt;
  }
  // Reached only when a 4-byte BitLen is present, so the subtraction cannot wrap. Example: 1024
  // bits need 132 key bytes, and SM2 needs 64.
  if (answer.size() - 4 < keySize) return std::nullopt;
  // The view holds exactly keySize bytes; anything after the key is left out.
  return PublicKeyAnswer{kind, bitLen, answer.subspan(4, keySize)};
}

}  // namespace pemberx::records
