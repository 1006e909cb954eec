// The key, SM2 ciphertext, SM2 signature and cipher-parameter records of
// the SKF interface (ECCPUBLICKEYBLOB, RSAPUBLICKEYBLOBEX, ... in
// include/skf/skf.h) as byte layouts, and the one place that lays them into
// card command data and fills them from card answers. Shared by the SM2,
// RSA and session-key/cipher operations.
//
// Why bytes and not the structs: the operation layer includes PC/SC's
// <winscard.h> (through handle_records.h), whose ULONG, DWORD and BOOL
// clash with skf.h. So the exports hand the caller's records over as bytes
// (reinterpret_cast<const std::uint8_t*>(pPubKey)) and the operations read
// and write them here through fixed-extent spans. The offsets below are
// checked against skf.h's structs in key_records.cpp.
//
// Record conventions: 32-bit fields little-endian; a key-material field
// holds a big-endian integer right-aligned (a 256-bit SM2 value in the last
// 32 bytes of its 64-byte field, a 1024-bit modulus in the last 128 bytes
// of its 256-byte field).
//
// Laying (record -> card form): views into the caller's record, valid as
// long as the record; nothing is copied. Values of card_types.h, ready for
// the COS_ functions (which write 32-bit values little-endian).
//
// Filling (card answer -> record): the card's own lengths are big-endian.
// The fillers write BitLen 256 into SM2 records, the record's little-endian
// lengths, and each value into the right end of its field; nothing else:
// the bytes in front keep what the caller's buffer held. Every filler first
// checks that the answer holds all it reads, and writes nothing otherwise.
#pragma once

#include "cos/card_types.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace pemberx::records {

// ---- sizes and offsets ----------------------------------------------------
inline constexpr std::size_t kRsaPublicKeyBlobSize = 268;     // RSAPUBLICKEYBLOB
inline constexpr std::size_t kRsaPublicKeyBlobExSize = 264;   // RSAPUBLICKEYBLOBEX
inline constexpr std::size_t kRsaPrivateKeyBlobExSize = 1160; // RSAPRIVATEKEYBLOBEX
inline constexpr std::size_t kEccPublicKeyBlobSize = 132;     // ECCPUBLICKEYBLOB
inline constexpr std::size_t kEccPrivateKeyBlobSize = 68;     // ECCPRIVATEKEYBLOB
inline constexpr std::size_t kEccSignatureBlobSize = 128;     // ECCSIGNATUREBLOB
inline constexpr std::size_t kEccCipherBlobHeaderSize = 164;  // ECCCIPHERBLOB without Cipher
inline constexpr std::size_t kEccCipherAreaSize = 512;        // Cipher of the full 676-byte form
inline constexpr std::size_t kEccCipherBlobFullSize = kEccCipherBlobHeaderSize + kEccCipherAreaSize;
inline constexpr std::size_t kBlockCipherParamSize = 44;      // BLOCKCIPHERPARAM

// ECCPUBLICKEYBLOB: BitLen, XCoordinate[64], YCoordinate[64].
inline constexpr std::size_t kEccPubX = 4;
inline constexpr std::size_t kEccPubY = 68;
// ECCPRIVATEKEYBLOB: BitLen, PrivateKey[64].
inline constexpr std::size_t kEccPriKey = 4;
// ECCCIPHERBLOB: XCoordinate[64], YCoordinate[64], HASH[32], CipherLen, Cipher.
inline constexpr std::size_t kEccCipherX = 0;
inline constexpr std::size_t kEccCipherY = 64;
inline constexpr std::size_t kEccCipherHash = 128;
inline constexpr std::size_t kEccCipherLen = 160;
inline constexpr std::size_t kEccCipherData = 164;
// ECCSIGNATUREBLOB: r[64], s[64].
inline constexpr std::size_t kEccSigR = 0;
inline constexpr std::size_t kEccSigS = 64;
// ENVELOPEDKEYBLOB: Version, ulSymmAlgID, ulBits, cbEncryptedPriKey[64],
// PubKey (ECCPUBLICKEYBLOB), ECCCipherBlob (ECCCIPHERBLOB).
inline constexpr std::size_t kEnvSymmAlgId = 4;
inline constexpr std::size_t kEnvBits = 8;
inline constexpr std::size_t kEnvEncryptedPriKey = 12;
inline constexpr std::size_t kEnvPubKey = 76;
inline constexpr std::size_t kEnvCipherBlob = 208;
// RSAPUBLICKEYBLOBEX: BitLen, Modulus[256], PublicExponent[4].
// RSAPUBLICKEYBLOB is the same after its leading AlgID (4 bytes).
inline constexpr std::size_t kRsaPubModulus = 4;
inline constexpr std::size_t kRsaPubExponent = 260;
inline constexpr std::size_t kRsaBlobAlgIdSize = 4;
// RSAPRIVATEKEYBLOBEX: BitLen, Modulus, PublicExponent, then these.
inline constexpr std::size_t kRsaPriPrivateExponent = 264;
inline constexpr std::size_t kRsaPriPrime1 = 520;
inline constexpr std::size_t kRsaPriPrime2 = 648;
inline constexpr std::size_t kRsaPriPrime1Exponent = 776;
inline constexpr std::size_t kRsaPriPrime2Exponent = 904;
inline constexpr std::size_t kRsaPriCoefficient = 1032;
// BLOCKCIPHERPARAM: IV[32], IVLen, PaddingType, FeedBitLen.
inline constexpr std::size_t kParamIvLen = 32;
inline constexpr std::size_t kParamPaddingType = 36;
inline constexpr std::size_t kParamFeedBitLen = 40;

inline constexpr std::uint32_t kSm2BitLen = 256;
inline constexpr std::uint32_t kSgdRsa = 0x00010000;  // AlgID of RSAPUBLICKEYBLOB
// Card answers begin ciphertexts and signatures with 4 bytes that are not read.
inline constexpr std::size_t kAnswerLead = 4;

using EccPublicKeyBlob = std::span<const std::uint8_t, kEccPublicKeyBlobSize>;
using EccPrivateKeyBlob = std::span<const std::uint8_t, kEccPrivateKeyBlobSize>;
using EccSignatureBlob = std::span<const std::uint8_t, kEccSignatureBlobSize>;
using RsaPublicKeyBlobEx = std::span<const std::uint8_t, kRsaPublicKeyBlobExSize>;
using RsaPrivateKeyBlobEx = std::span<const std::uint8_t, kRsaPrivateKeyBlobExSize>;
using BlockCipherParamBytes = std::span<const std::uint8_t, kBlockCipherParamSize>;

using EccPublicKeyBlobOut = std::span<std::uint8_t, kEccPublicKeyBlobSize>;
using EccPrivateKeyBlobOut = std::span<std::uint8_t, kEccPrivateKeyBlobSize>;
using EccSignatureBlobOut = std::span<std::uint8_t, kEccSignatureBlobSize>;
using RsaPublicKeyBlobExOut = std::span<std::uint8_t, kRsaPublicKeyBlobExSize>;
using RsaPrivateKeyBlobExOut = std::span<std::uint8_t, kRsaPrivateKeyBlobExSize>;

// 1024 and 2048 are the RSA key sizes handled.
constexpr bool IsRsaBitLen(std::uint32_t bitLen) { return bitLen == 1024 || bitLen == 2048; }

// ---- laying records into command data -------------------------------------

// SM2 public key, 68 bytes in card form: BitLen as the record holds it, the
// last 32 bytes of X and of Y.
EccPublicKey EccPublicKeyOf(EccPublicKeyBlob blob);
// The last 32 bytes of PrivateKey; its BitLen by EccPrivateBitLenOf.
Bytes32 EccPrivateKeyOf(EccPrivateKeyBlob blob);
std::uint32_t EccPrivateBitLenOf(EccPrivateKeyBlob blob);

// SM2 signature, 64 bytes in card form: the last 32 bytes of r and of s.
struct EccSignature {
  Bytes32 r;
  Bytes32 s;
};
EccSignature EccSignatureOf(EccSignatureBlob blob);

// The CipherLen of the ECCCIPHERBLOB that begins at `header`.
std::uint32_t EccCipherLenOf(std::span<const std::uint8_t, kEccCipherBlobHeaderSize> header);
// The ECCCIPHERBLOB at `blob` in card form (X, Y, HASH, CipherLen bytes of
// Cipher). Reads the 164-byte header first and refuses a CipherLen over
// `maxCipherLen` (nothing more is read then); otherwise the caller's record
// must hold 164 + CipherLen bytes. `blob` must not be NULL.
std::optional<EccCipher> EccCipherOf(const std::uint8_t* blob, std::uint32_t maxCipherLen);

// The fields of the ENVELOPEDKEYBLOB at `blob` that the import sends; its
// cipher bounded as by EccCipherOf. `blob` must not be NULL.
std::optional<EnvelopedEccKey> EnvelopedEccKeyOf(const std::uint8_t* blob,
                                                 std::uint32_t maxCipherLen);

// RSA public key in card form (BitLen, BitLen/8 significant modulus bytes,
// the 4 exponent bytes) from an RSAPUBLICKEYBLOBEX; for an RSAPUBLICKEYBLOB
// pass the bytes after its AlgID. Nothing for a BitLen other than 1024 or
// 2048.
std::optional<RsaPublicKey> RsaPublicKeyOf(RsaPublicKeyBlobEx blob);
// RSA private key for an operation with a caller key: BitLen and the five
// CRT values, BitLen/16 bytes each from the right ends of their fields.
// Nothing for a BitLen other than 1024 or 2048. (For an import the
// RSAPRIVATEKEYBLOBEX goes unchanged: pass the 1160 bytes.)
std::optional<RsaCrtKey> RsaCrtKeyOf(RsaPrivateKeyBlobEx blob);
std::uint32_t RsaBitLenOf(std::span<const std::uint8_t, 4> bitLenField);

// BLOCKCIPHERPARAM in card form with the key's algorithm identifier: IVLen
// bytes of IV. Nothing when IVLen is over 32.
std::optional<BlockParam> BlockParamOf(std::uint32_t algId, BlockCipherParamBytes param);

// ---- filling records from card answers ------------------------------------

// ECCPUBLICKEYBLOB from X (32) and Y (32) at the start of `xy`: BitLen 256,
// X and Y right-aligned. False (nothing written) when `xy` is short.
bool FillEccPublicKey(EccPublicKeyBlobOut blob, std::span<const std::uint8_t> xy);
// ECCPRIVATEKEYBLOB: BitLen 256, the key right-aligned.
void FillEccPrivateKey(EccPrivateKeyBlobOut blob, Bytes32 privateKey);
// ECCSIGNATUREBLOB from a signature answer (4 bytes not read, r, s): r into
// bytes 32-63, s into 96-127. False (nothing written) when short.
bool FillEccSignature(EccSignatureBlobOut blob, std::span<const std::uint8_t> answer);

// A ciphertext answer: 4 bytes not read, X, Y, HASH, CipherLen (4,
// big-endian), the cipher. Its CipherLen and its full size (so that what
// follows, a KeyID, can be found); nothing when the answer does not hold
// the cipher it announces or CipherLen is over `maxCipherLen`.
struct EccCipherAnswer {
  std::uint32_t cipherLen;
  std::size_t size;
};
std::optional<EccCipherAnswer> ParseEccCipherAnswer(std::span<const std::uint8_t> answer,
                                                    std::uint32_t maxCipherLen);
// Writes a parsed ciphertext answer into the ECCCIPHERBLOB at `blob`
// (164 + cipherLen bytes): X, Y right-aligned, HASH, CipherLen
// little-endian, the cipher.
void FillEccCipher(std::uint8_t* blob, std::span<const std::uint8_t> answer,
                   const EccCipherAnswer& parsed);

// RSAPUBLICKEYBLOBEX from `answer` = BitLen/8 modulus bytes, 4 exponent
// bytes: BitLen, modulus right-aligned, the exponent as given. False
// (nothing written) for another BitLen or a short answer.
bool FillRsaPublicKeyEx(RsaPublicKeyBlobExOut blob, std::uint32_t bitLen,
                        std::span<const std::uint8_t> answer);
// RSAPRIVATEKEYBLOBEX from a host key-pair answer: modulus (BitLen/8),
// exponent (4), private exponent (BitLen/8), then prime 1, prime 2,
// exponent 1, exponent 2, coefficient (BitLen/16 each), all right-aligned.
// False (nothing written) for another BitLen or a short answer.
bool FillRsaPrivateKeyEx(RsaPrivateKeyBlobExOut blob, std::uint32_t bitLen,
                         std::span<const std::uint8_t> answer);
// Bytes of the host key-pair answer for that BitLen.
constexpr std::size_t RsaKeyPairAnswerSize(std::uint32_t bitLen) {
  return bitLen / 8 + 4 + bitLen / 8 + 5 * (bitLen / 16);
}

// ---- a container's public key ---------------------------------------------

// A public-key answer: BitLen (4, big-endian), then the key: RSA modulus
// (BitLen/8) and exponent (4), or SM2 X (32) and Y (32).
enum class PublicKeyKind { rsa, sm2 };
struct PublicKeyAnswer {
  PublicKeyKind kind;
  std::uint32_t bitLen;
  std::span<const std::uint8_t> key;  // the bytes after BitLen, as many as the key has
};
// The BitLen of a public-key answer (0 when it has fewer than 4 bytes).
std::uint32_t PublicKeyAnswerBitLen(std::span<const std::uint8_t> answer);
// Nothing when the bit length is none of 1024, 2048 and 256, or when the
// answer is shorter than its key.
std::optional<PublicKeyAnswer> ParsePublicKeyAnswer(std::span<const std::uint8_t> answer);

}  // namespace pemberx::records
