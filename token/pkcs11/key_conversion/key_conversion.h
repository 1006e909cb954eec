// Keys move between three forms: the attributes of a key object, the host
// key records (RSA and SM2) and OpenSSL keys. The software RSA operations
// run on a record or on a key built from one.
#pragma once

#include "attribute_list.h"
#include "key_records.h"
#include "operation_context.h"

#include <cstdint>
#include <span>

namespace halvex {

// ---- RSA records and key objects --------------------------------------------
// Adds CKA_CLASS, CKA_KEY_TYPE (CKK_RSA), CKA_LOCAL and, for a record with
// key material, CKA_MODULUS and CKA_PUBLIC_EXPONENT (leading zeros removed).
CK_RV CII_PubKeyToPubKeyObject(const RsaPublicKey& key, ATTRIBUTE_LIST& object);
// The same for a private key; `tokenId` 1 to 4 (a container key) adds only
// the modulus and exponent, 0 all eight numbers, above 4 none.
CK_RV CII_PriKeyToPriKeyObject(const RsaPrivateKey& key, ATTRIBUTE_LIST& object, uint32_t tokenId);
// Fill a record from an object: CKR_GENERAL_ERROR without modulus or
// public exponent, CKR_KEY_SIZE_RANGE for a value longer than its field.
// Missing private parts leave zeros.
CK_RV CII_PubKeyObjectToPubKey(const ATTRIBUTE_LIST& object, RsaPublicKey* key);
CK_RV CII_PriKeyObjectToPriKey(const ATTRIBUTE_LIST& object, RsaPrivateKey* key);

// ---- SM2 records and key objects ----------------------------------------------
CK_RV CII_ECCPubKeyToPubKeyObject(const Sm2PublicKey& key, ATTRIBUTE_LIST& object);
CK_RV CII_ECCPriKeyToPriKeyObject(const Sm2PrivateKey& key, ATTRIBUTE_LIST& object,
                                  uint32_t tokenId);
// CKA_EC_POINT (X then Y, at most 64 bytes) and CKA_VALUE (at most 32);
// longer values are CKR_KEY_SIZE_RANGE, missing ones CKR_GENERAL_ERROR.
CK_RV CII_ECCPubKeyObjectToPubKey(const ATTRIBUTE_LIST& object, Sm2PublicKey* key);
CK_RV CII_ECCPriKeyObjectToPriKey(const ATTRIBUTE_LIST& object, Sm2PrivateKey* key);

// ---- SM2 attribute forms -------------------------------------------------------
// CKA_EC_PARAMS of SM2 key objects: the DER object identifier of the SM2
// curve, 1.2.156.10197.1.301.
inline constexpr std::array<uint8_t, 10> kSm2CurveOid = {0x06, 0x08, 0x2A, 0x81, 0x1C,
                                                         0xCF, 0x55, 0x01, 0x82, 0x2D};
// The older CKA_EC_PARAMS value, 200 bytes of 0x01, still taken on input.
inline constexpr size_t kSm2LegacyParamsLength = 200;
// True for either form of the SM2 curve's parameters.
bool isSm2Params(std::span<const uint8_t> params);
// CKA_EC_POINT: the uncompressed point 04 || X || Y as a DER OCTET STRING.
std::vector<uint8_t> sm2PointAttribute(std::span<const uint8_t, 32> x, std::span<const uint8_t, 32> y);
// X and Y of a CKA_EC_POINT value: the DER OCTET STRING above, the bare
// uncompressed point (65 bytes from 04), or the older form X || Y (at most
// 64 bytes, X first). False for anything else.
bool readSm2Point(std::span<const uint8_t> value, std::array<uint8_t, 32>* x,
                  std::array<uint8_t, 32>* y);

// ---- records and OpenSSL keys ----------------------------------------------------
// A key from a record; a private record without all five CRT numbers gives
// a key of n, e and d only. CKR_GENERAL_ERROR when OpenSSL refuses it.
CK_RV Copy_RSAPublic_PK112SSLeay(const RsaPublicKey& key, SoftKey* out);
CK_RV Copy_RSAPrivate_PK112SSLeay(const RsaPrivateKey& key, SoftKey* out);
// A record from a key (zeroed first, numbers right-aligned, bit length 8 x
// the modulus length); CKR_KEY_SIZE_RANGE for numbers longer than fields.
CK_RV Copy_RSAPublic_SSLeay2PK11(RsaPublicKey* out, EVP_PKEY* key);
CK_RV Copy_RSAPrivate_SSLeay2PK11(RsaPrivateKey* out, EVP_PKEY* key);

// The size of an RSA key as mechanisms count it: the bits of its modulus
// from the highest bit set (a record's bit length counts whole bytes, so a
// 511-bit modulus records 512). 0 for a modulus of zeros.
uint32_t rsaModulusBits(std::span<const uint8_t> modulus);
// Whether the big-endian number `value` (zeros in front allowed) is below
// the modulus: the only inputs the raw RSA operations take. Both are
// public, so the comparison need not hide its time.
bool belowModulus(std::span<const uint8_t> value, std::span<const uint8_t> modulus);

// The session's key for this record: the cached one when the record is the
// same, else a new one that replaces the cached.
CK_RV cachedPrivateKey(SoftKeyCache& cache, const RsaPrivateKey& record, SoftKey* out);
CK_RV cachedPublicKey(SoftKeyCache& cache, const RsaPublicKey& record, SoftKey* out);
// The signing context of the cached private key, prepared once.
CK_RV cachedSigner(SoftKeyCache& cache, SoftSigner* out);
// A PKCS#1 v1.5 private-key operation on a prepared signing context:
// CKR_OK, CKR_BUFFER_TOO_SMALL as below, any failure CKR_GENERAL_ERROR.
CK_RV softRsaSign(EVP_PKEY_CTX* signer, std::span<const uint8_t> in, std::span<uint8_t> out,
                  uint32_t* outLength);

// ---- software RSA ------------------------------------------------------------------
// Padding modes of the software operations.
inline constexpr int kRsaPkcs1Padding = 1;  // PKCS#1 v1.5 (CKM_RSA_PKCS, signatures)
inline constexpr int kRsaNoPadding = 3;     // CKM_RSA_X_509

// Each writes its result into `out` (its size the capacity) and the length
// into *outLength: CKR_OK, CKR_BUFFER_TOO_SMALL when the result does not
// fit, CKR_GENERAL_ERROR when the key cannot be built. An input the key
// refuses (a block that does not open, a number not below the modulus, a
// raw input not of the modulus length) is CKR_ENCRYPTED_DATA_INVALID for
// the two decrypting operations and CKR_DATA_INVALID for the two others.
CK_RV SoftToken_RSAPublicEncrypt(const RsaPublicKey& key, std::span<const uint8_t> in,
                                 std::span<uint8_t> out, uint32_t* outLength, int padding);
CK_RV SoftToken_RSAPublicDecrypt(const RsaPublicKey& key, std::span<const uint8_t> in,
                                 std::span<uint8_t> out, uint32_t* outLength, int padding);
CK_RV SoftToken_RSAPrivateEncrypt(const RsaPrivateKey& key, std::span<const uint8_t> in,
                                  std::span<uint8_t> out, uint32_t* outLength, int padding);
CK_RV SoftToken_RSAPrivateDecrypt(const RsaPrivateKey& key, std::span<const uint8_t> in,
                                  std::span<uint8_t> out, uint32_t* outLength, int padding);
// The same on a key already built (public operations need only n and e).
CK_RV softRsaPublicEncrypt(EVP_PKEY* key, std::span<const uint8_t> in, std::span<uint8_t> out,
                           uint32_t* outLength, int padding);
CK_RV softRsaPublicDecrypt(EVP_PKEY* key, std::span<const uint8_t> in, std::span<uint8_t> out,
                           uint32_t* outLength, int padding);
CK_RV softRsaPrivateEncrypt(EVP_PKEY* key, std::span<const uint8_t> in, std::span<uint8_t> out,
                            uint32_t* outLength, int padding);
CK_RV softRsaPrivateDecrypt(EVP_PKEY* key, std::span<const uint8_t> in, std::span<uint8_t> out,
                            uint32_t* outLength, int padding);

// A new RSA key pair of `bits` bits (512 to 2048, else CKR_KEY_SIZE_RANGE)
// with the public exponent given big-endian (odd, at least 3, at most 8
// bytes, else CKR_ATTRIBUTE_VALUE_INVALID; empty: 65537).
CK_RV SoftToken_GenRSAKeyPair(RsaPublicKey* publicKey, uint32_t bits,
                              std::span<const uint8_t> publicExponent, RsaPrivateKey* privateKey);

// ---- attribute helpers -------------------------------------------------------------
// A 4-byte integer attribute (CKA_CLASS, CKA_KEY_TYPE) as stored; false when
// absent or of another length.
bool readNumber(const ATTRIBUTE_LIST& object, CK_ATTRIBUTE_TYPE type, CK_ULONG* out);
// The first byte of a boolean attribute is non-zero; false when absent.
bool readFlag(const ATTRIBUTE_LIST& object, CK_ATTRIBUTE_TYPE type);

}  // namespace halvex
