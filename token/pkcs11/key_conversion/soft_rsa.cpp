// RSA records and OpenSSL keys, and the software RSA operations.
#include "halvex_log.h"
#include "key_conversion.h"
#include "library_context.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

namespace halvex {
namespace {
constexpr char kLogFile[] = "softrsa";

// These deleters free each OpenSSL object on every early return. BN_clear_free also wipes the
// number's memory before releasing it.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// RSA keys by their object identifier, a name of the default provider's
// RSA key manager that maps to no built-in key type: a name that does
// ("RSA") also finds the RSA method an engine of the host program set as
// its default (OpenSSL's pkcs11 engine does), which builds no key.
constexpr char kRsaKeyType[] = "1.2.840.113549.1.1.1";

// Kept software keys outlive any exit handler only when the process ends.
void freeKey(EVP_PKEY* key) {
  if (!cryptoShutDown()) EVP_PKEY_free(key);
}
void freeSigner(EVP_PKEY_CTX* signer) {
  if (!cryptoShutDown()) EVP_PKEY_CTX_free(signer);
}

// Wraps a raw key so that freeKey runs when the SoftKey releases it.
SoftKey adopt(EVP_PKEY* key) { return SoftKey(key, freeKey); }

template <size_t N>
bool isZero(const std::array<uint8_t, N>& field) {
  for (uint8_t b : field) {
    if (b != 0) return false;
  }
  return true;
}

// Builds a key from (parameter name, field) pairs; every number goes in.
CK_RV build(std::initializer_list<std::pair<const char*, std::span<const uint8_t>>> numbers,
            bool privateKey, SoftKey* out) {
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return CKR_HOST_MEMORY;
  std::vector<BnPtr> kept;
  // Each field is read as a big-endian unsigned number, where leading zeros are harmless. The
  // BIGNUMs stay in kept until OSSL_PARAM_BLD_to_param, because the builder refers to them until
  // then.
  for (const auto& [name, bytes] : numbers) {
    BnPtr bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!bn || OSSL_PARAM_BLD_push_BN(bld.get(), name, bn.get()) != 1) return CKR_GENERAL_ERROR;
    kept.push_back(std::move(bn));
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(cryptoContext(), kRsaKeyType, nullptr));
  EVP_PKEY* key = nullptr;
  // privateKey selects a full key-pair import, while public keys carry only n and e. A failure in
  // the params, the context or the import gives CKR_GENERAL_ERROR.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, privateKey ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    HLOG_ERROR("------>pkcs11 key to ssl key", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  *out = adopt(key);
  return CKR_OK;
}

// A number of the key into a field, right-aligned.
template <size_t N>
CK_RV put(EVP_PKEY* key, const char* name, std::array<uint8_t, N>& field, size_t* length = nullptr) {
  BIGNUM* raw = nullptr;
  // A number the key lacks is skipped, and its field keeps what the caller put there, which is
  // zero after the callers' reset.
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return CKR_OK;  // absent: stays zero
  BnPtr bn(raw);
  const int bytes = BN_num_bytes(bn.get());
  // A number wider than the field is CKR_KEY_SIZE_RANGE. Otherwise BN_bn2binpad left-pads it with
  // zeros to N bytes, and length reports the unpadded byte count, e.g. 256 for a 2048-bit modulus.
  if (bytes < 0 || static_cast<size_t>(bytes) > N) return CKR_KEY_SIZE_RANGE;
  BN_bn2binpad(bn.get(), field.data(), static_cast<int>(N));
  if (length != nullptr) *length = static_cast<size_t>(bytes);
  return CKR_OK;
}

enum class Op { publicEncrypt, publicDecrypt, privateEncrypt, privateDecrypt };

CK_RV run(EVP_PKEY* key, Op op, std::span<const uint8_t> in, std::span<uint8_t> out,
          uint32_t* outLength, int padding) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(cryptoContext(), key, nullptr));
  if (!ctx) return CKR_HOST_MEMORY;
  int ok = 0;
  // Each Op maps to one OpenSSL operation: public encrypt to encrypt, public decrypt to
  // verify-recover, private encrypt to sign, and private decrypt to decrypt.
  switch (op) {
    case Op::publicEncrypt: ok = EVP_PKEY_encrypt_init(ctx.get()); break;
    case Op::publicDecrypt: ok = EVP_PKEY_verify_recover_init(ctx.get()); break;
    case Op::privateEncrypt: ok = EVP_PKEY_sign_init(ctx.get()); break;
    case Op::privateDecrypt: ok = EVP_PKEY_decrypt_init(ctx.get()); break;
  }
  // Padding is either none or PKCS#1 v1.5; any padding value other than kRsaNoPadding selects
  // PKCS#1.
  const int mode = padding == kRsaNoPadding ? RSA_NO_PADDING : RSA_PKCS1_PADDING;
  if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), mode) != 1) return CKR_GENERAL_ERROR;
  // Results land in a buffer of the largest modulus, then go to the caller.
  std::array<uint8_t, 512> result;
  size_t length = result.size();
  switch (op) {
    case Op::publicEncrypt:
      ok = EVP_PKEY_encrypt(ctx.get(), result.data(), &length, in.data(), in.size());
      break;
    case Op::publicDecrypt:
      ok = EVP_PKEY_verify_recover(ctx.get(), result.data(), &length, in.data(), in.size());
      break;
    case Op::privateEncrypt:
      ok = EVP_PKEY_sign(ctx.get(), result.data(), &length, in.data(), in.size());
      break;
    case Op::privateDecrypt:
      ok = EVP_PKEY_decrypt(ctx.get(), result.data(), &length, in.data(), in.size());
      break;
  }
  // A result above 256 bytes is refused as CKR_GENERAL_ERROR. An OpenSSL failure becomes
  // CKR_ENCRYPTED_DATA_INVALID for the two decrypting ops and CKR_DATA_INVALID for the two
  // encrypting ones.
  if (ok != 1 || length > 256) {
    OPENSSL_cleanse(result.data(), result.size());
    if (ok == 1) return CKR_GENERAL_ERROR;
    // The key refused the input.
    const bool decrypting = op == Op::publicDecrypt || op == Op::privateDecrypt;
    return decrypting ? CKR_ENCRYPTED_DATA_INVALID : CKR_DATA_INVALID;
  }
  *outLength = static_cast<uint32_t>(length);
  if (out.size() < length) {
    OPENSSL_cleanse(result.data(), result.size());
    return CKR_BUFFER_TOO_SMALL;
  }
  // The intermediate buffer is wiped on every path after the operation, since it can hold
  // decrypted data or a signature.
  std::memcpy(out.data(), result.data(), length);
  OPENSSL_cleanse(result.data(), result.size());
  return CKR_OK;
}

template <typename Record>
CK_RV withRecord(const Record& record, Op op, std::span<const uint8_t> in, std::span<uint8_t> out,
                 uint32_t* outLength, int padding) {
  SoftKey key;
  CK_RV rv;
  // Builds a fresh OpenSSL key from the record on every call, without the cache. Conversion
  // failures other than CKR_HOST_MEMORY are reported as CKR_GENERAL_ERROR.
  if constexpr (std::is_same_v<Record, RsaPrivateKey>) {
    rv = Copy_RSAPrivate_PK112SSLeay(record, &key);
  } else {
    rv = Copy_RSAPublic_PK112SSLeay(record, &key);
  }
  if (rv != CKR_OK) return rv == CKR_HOST_MEMORY ? rv : CKR_GENERAL_ERROR;
  return run(key.get(), op, in, out, outLength, padding);
}

}  // namespace

// Counts bits from the first nonzero byte. For the bytes 00 01 00, i is 1 and top is 1, giving
// 8*1+1 = 9; an empty or all-zero modulus gives 0.
uint32_t rsaModulusBits(std::span<const uint8_t> modulus) {
  size_t i = 0;
  while (i < modulus.size() && modulus[i] == 0) ++i;
  if (i == modulus.size()) return 0;
  uint32_t top = 0;  // bits of the leading byte
  for (uint8_t b = modulus[i]; b != 0; b >>= 1) ++top;
  return static_cast<uint32_t>(8 * (modulus.size() - i - 1)) + top;
}

// Compares the two as big-endian unsigned numbers. After stripping leading zeros, the shorter one
// is smaller; equal lengths compare byte by byte, and equal values return false.
bool belowModulus(std::span<const uint8_t> value, std::span<const uint8_t> modulus) {
  const auto significant = [](std::span<const uint8_t> n) {
    size_t i = 0;
    while (i < n.size() && n[i] == 0) ++i;
    return n.subspan(i);
  };
  const std::span<const uint8_t> v = significant(value);
  const std::span<const uint8_t> m = significant(modulus);
  if (v.size() != m.size()) return v.size() < m.size();
  return std::lexicographical_compare(v.begin(), v.end(), m.begin(), m.end());
}

CK_RV Copy_RSAPublic_PK112SSLeay(const RsaPublicKey& key, SoftKey* out) {
  return build({{OSSL_PKEY_PARAM_RSA_N, key.modulus}, {OSSL_PKEY_PARAM_RSA_E, key.publicExponent}},
               false, out);
}

CK_RV Copy_RSAPrivate_PK112SSLeay(const RsaPrivateKey& key, SoftKey* out) {
  // The CRT form needs all five numbers (both primes, both exponents and the coefficient) to be
  // nonzero; otherwise only n, e and d are passed.
  const bool crt = !isZero(key.prime1) && !isZero(key.prime2) && !isZero(key.exponent1) &&
                   !isZero(key.exponent2) && !isZero(key.coefficient);
  // A zero private exponent is refused whether or not the CRT parts are present.
  if (isZero(key.privateExponent)) {
    HLOG_ERROR("------>pkcs11 key to ssl key", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  if (!crt) {
    return build({{OSSL_PKEY_PARAM_RSA_N, key.modulus},
                  {OSSL_PKEY_PARAM_RSA_E, key.publicExponent},
                  {OSSL_PKEY_PARAM_RSA_D, key.privateExponent}},
                 true, out);
  }
  return build({{OSSL_PKEY_PARAM_RSA_N, key.modulus},
                {OSSL_PKEY_PARAM_RSA_E, key.publicExponent},
                {OSSL_PKEY_PARAM_RSA_D, key.privateExponent},
                {OSSL_PKEY_PARAM_RSA_FACTOR1, key.prime1},
                {OSSL_PKEY_PARAM_RSA_FACTOR2, key.prime2},
                {OSSL_PKEY_PARAM_RSA_EXPONENT1, key.exponent1},
                {OSSL_PKEY_PARAM_RSA_EXPONENT2, key.exponent2},
                {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, key.coefficient}},
               true, out);
}

CK_RV Copy_RSAPublic_SSLeay2PK11(RsaPublicKey* out, EVP_PKEY* key) {
  *out = RsaPublicKey{};
  size_t modulusLength = 0;
  CK_RV rv = put(key, OSSL_PKEY_PARAM_RSA_N, out->modulus, &modulusLength);
  if (rv == CKR_OK) rv = put(key, OSSL_PKEY_PARAM_RSA_E, out->publicExponent);
  // On any failure the record is reset to zero, so no partly filled key is returned.
  if (rv != CKR_OK) {
    *out = RsaPublicKey{};
    return rv;
  }
  // bits is the modulus byte length times eight, so a 2047-bit modulus reports 2048.
  out->bits = static_cast<uint32_t>(8 * modulusLength);
  return CKR_OK;
}

CK_RV Copy_RSAPrivate_SSLeay2PK11(RsaPrivateKey* out, EVP_PKEY* key) {
  *out = RsaPrivateKey{};
  size_t modulusLength = 0;
  CK_RV rv = put(key, OSSL_PKEY_PARAM_RSA_N, out->modulus, &modulusLength);
  if (rv == CKR_OK) rv = put(key, OSSL_PKEY_PARAM_RSA_E, out->publicExponent);
  if (rv == CKR_OK) rv = put(key, OSSL_PKEY_PARAM_RSA_D, out->privateExponent);
  if (rv == CKR_OK) rv = put(key, OSSL_PKEY_PARAM_RSA_FACTOR1, out->prime1);
  if (rv == CKR_OK) rv = put(key, OSSL_PKEY_PARAM_RSA_FACTOR2, out->prime2);
  if (rv == CKR_OK) rv = put(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, out->exponent1);
  if (rv == CKR_OK) rv = put(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, out->exponent2);
  if (rv == CKR_OK) rv = put(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, out->coefficient);
  if (rv != CKR_OK) {
    *out = RsaPrivateKey{};
    return rv;
  }
  out->bits = static_cast<uint32_t>(8 * modulusLength);
  return CKR_OK;
}

CK_RV cachedPrivateKey(SoftKeyCache& cache, const RsaPrivateKey& record, SoftKey* out) {
  // The cached key is reused only when the record matches the stored copy byte for byte over its
  // whole size, compared with CRYPTO_memcmp.
  if (cache.privateKey && cache.privateRecord &&
      CRYPTO_memcmp(cache.privateRecord.get(), &record, sizeof record) == 0) {
    *out = cache.privateKey;
    return CKR_OK;
  }
  SoftKey key;
  if (const CK_RV rv = Copy_RSAPrivate_PK112SSLeay(record, &key); rv != CKR_OK) return rv;
  cache.privateRecord = std::make_unique<RsaPrivateKey>(record);
  cache.privateKey = key;
  // A new private key drops privateSigner, because that context was built on the old key;
  // cachedSigner rebuilds it on its next call.
  cache.privateSigner.reset();
  *out = std::move(key);
  return CKR_OK;
}

// Same reuse rule as cachedPrivateKey, over the public record and with std::memcmp; there is no
// signer to drop here.
CK_RV cachedPublicKey(SoftKeyCache& cache, const RsaPublicKey& record, SoftKey* out) {
  if (cache.publicKey && cache.publicRecord &&
      std::memcmp(cache.publicRecord.get(), &record, sizeof record) == 0) {
    *out = cache.publicKey;
    return CKR_OK;
  }
  SoftKey key;
  if (const CK_RV rv = Copy_RSAPublic_PK112SSLeay(record, &key); rv != CKR_OK) return rv;
  cache.publicRecord = std::make_unique<RsaPublicKey>(record);
  cache.publicKey = key;
  *out = std::move(key);
  return CKR_OK;
}

CK_RV cachedSigner(SoftKeyCache& cache, SoftSigner* out) {
  // Needs a cached private key, so cachedPrivateKey must run first; without one the result is
  // CKR_GENERAL_ERROR.
  if (!cache.privateKey) return CKR_GENERAL_ERROR;
  // The signing context is built once, set up for signing with PKCS#1 v1.5 padding, and then
  // handed out on each call until cachedPrivateKey replaces the key.
  if (!cache.privateSigner) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(cryptoContext(), cache.privateKey.get(), nullptr));
    if (!ctx) return CKR_HOST_MEMORY;
    if (EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
      return CKR_GENERAL_ERROR;
    }
    cache.privateSigner = SoftSigner(ctx.release(), freeSigner);
  }
  *out = cache.privateSigner;
  return CKR_OK;
}

CK_RV softRsaSign(EVP_PKEY_CTX* signer, std::span<const uint8_t> in, std::span<uint8_t> out,
                  uint32_t* outLength) {
  std::array<uint8_t, 512> result;
  size_t length = result.size();
  // Keeps the same 256-byte ceiling as run, and any signing failure is CKR_GENERAL_ERROR.
  // outLength is set before the size check, as in run.
  if (EVP_PKEY_sign(signer, result.data(), &length, in.data(), in.size()) != 1 || length > 256) {
    return CKR_GENERAL_ERROR;
  }
  *outLength = static_cast<uint32_t>(length);
  if (out.size() < length) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(out.data(), result.data(), length);
  return CKR_OK;
}

CK_RV softRsaPublicEncrypt(EVP_PKEY* key, std::span<const uint8_t> in, std::span<uint8_t> out,
                           uint32_t* outLength, int padding) {
  return run(key, Op::publicEncrypt, in, out, outLength, padding);
}
CK_RV softRsaPublicDecrypt(EVP_PKEY* key, std::span<const uint8_t> in, std::span<uint8_t> out,
                           uint32_t* outLength, int padding) {
  return run(key, Op::publicDecrypt, in, out, outLength, padding);
}
CK_RV softRsaPrivateEncrypt(EVP_PKEY* key, std::span<const uint8_t> in, std::span<uint8_t> out,
                            uint32_t* outLength, int padding) {
  return run(key, Op::privateEncrypt, in, out, outLength, padding);
}
CK_RV softRsaPrivateDecrypt(EVP_PKEY* key, std::span<const uint8_t> in, std::span<uint8_t> out,
                            uint32_t* outLength, int padding) {
  return run(key, Op::privateDecrypt, in, out, outLength, padding);
}

CK_RV SoftToken_RSAPublicEncrypt(const RsaPublicKey& key, std::span<const uint8_t> in,
                                 std::span<uint8_t> out, uint32_t* outLength, int padding) {
  return withRecord(key, Op::publicEncrypt, in, out, outLength, padding);
}

CK_RV SoftToken_RSAPublicDecrypt(const RsaPublicKey& key, std::span<const uint8_t> in,
                                 std::span<uint8_t> out, uint32_t* outLength, int padding) {
  const CK_RV rv = withRecord(key, Op::publicDecrypt, in, out, outLength, padding);
  // CKR_BUFFER_TOO_SMALL carries the needed length back to the caller, so it is not logged as an
  // error.
  if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) HLOG_ERROR("------>RSA_public_decrypt", rv);
  return rv;
}

CK_RV SoftToken_RSAPrivateEncrypt(const RsaPrivateKey& key, std::span<const uint8_t> in,
                                  std::span<uint8_t> out, uint32_t* outLength, int padding) {
  return withRecord(key, Op::privateEncrypt, in, out, outLength, padding);
}

CK_RV SoftToken_RSAPrivateDecrypt(const RsaPrivateKey& key, std::span<const uint8_t> in,
                                  std::span<uint8_t> out, uint32_t* outLength, int padding) {
  return withRecord(key, Op::privateDecrypt, in, out, outLength, padding);
}

CK_RV SoftToken_GenRSAKeyPair(RsaPublicKey* publicKey, uint32_t bits,
                              std::span<const uint8_t> publicExponent, RsaPrivateKey* privateKey) {
  HLOG_DEBUG("======>Gen RSA key pair by SoftToken", bits);
  // Only 512 to 2048 bits are accepted, which keeps results within the 256-byte ceiling of run.
  if (bits < 512 || bits > 2048) {
    HLOG_ERROR("------>modulus bits out of range", CKR_KEY_SIZE_RANGE);
    return CKR_KEY_SIZE_RANGE;
  }
  // Leading zero bytes of the requested exponent are ignored. An empty exponent span keeps the
  // default of 65537.
  size_t skip = 0;
  while (skip < publicExponent.size() && publicExponent[skip] == 0) ++skip;
  const std::span<const uint8_t> e = publicExponent.subspan(skip);
  uint64_t exponent = 65537;
  if (!publicExponent.empty()) {
    // A given exponent must be nonempty after stripping zeros, fit in 8 bytes, and be odd. For
    // example, 00 01 00 01 becomes 65537, while 00 00 is refused.
    if (e.empty() || e.size() > 8 || (e.back() & 1) == 0) {
      HLOG_ERROR("------>public exponent refused", CKR_ATTRIBUTE_VALUE_INVALID);
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    exponent = 0;
    for (uint8_t b : e) exponent = (exponent << 8) | b;
    // After the odd check, this refuses only the value 1.
    if (exponent < 3) {
      HLOG_ERROR("------>public exponent refused", CKR_ATTRIBUTE_VALUE_INVALID);
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(cryptoContext(), kRsaKeyType, nullptr));
  BnPtr bnE(BN_new());
  EVP_PKEY* raw = nullptr;
  if (!ctx || !bnE || BN_set_word(bnE.get(), exponent) != 1 ||
      EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), bnE.get()) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    HLOG_ERROR("------>RSA_generate_key", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  SoftKey key = adopt(raw);
  HLOG_DEBUG("======>exchange rsa public key", 0);
  // The single generated key fills both records, public first. If the private copy fails,
  // publicKey already holds the new public part.
  if (Copy_RSAPublic_SSLeay2PK11(publicKey, key.get()) != CKR_OK) {
    HLOG_ERROR("------>Copy_RSAPublic_SSLeay2PK11", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  HLOG_DEBUG("======>exchange rsa private key", 0);
  if (Copy_RSAPrivate_SSLeay2PK11(privateKey, key.get()) != CKR_OK) {
    HLOG_ERROR("------>Copy_RSAPrivate_SSLeay2PK11", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  return CKR_OK;
}

}  // namespace halvex
