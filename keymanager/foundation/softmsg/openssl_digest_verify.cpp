/*
 * Checks a signature over a digest the caller already computed, using the public key of a DER
 * certificate. verify decodes the certificate and lets SignatureFormOf route the signature: blocks
 * of raw length go to _verifyRaw, DER SM2 signatures to _verifyDer, anything else to _verifyP7.
 * Raw blocks under an RSA key end in _rsa_verify, which opens them with PKCS#1 padding and
 * compares; raw SM2 blocks are re-encoded as DER so both SM2 forms end in _sm2_verify. _verifyP7
 * decodes the PKCS#7, checks any signed attributes' message digest against the given digest,
 * hashes those attributes instead, and routes the inner signature value by length.
 */
#include "foundation/softmsg/openssl_digest_verify.h"

#include "foundation/crypto/algorithm_ids.h"
#include "foundation/crypto/der.h"
#include "foundation/crypto/digest_info.h"
#include "foundation/crypto/openssl_asn1.h"
#include "foundation/crypto/openssl_msg_hash.h"
#include "foundation/crypto/sm2_policy.h"
#include "foundation/crypto/software_keys.h"
#include "foundation/signeddata/openssl_pkcs7.h"
#include "foundation/support/trace.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <vector>

namespace tessmoor {
namespace {

constexpr const char* kTag = "COpenSSLDigestVerify::verify";

// 64 and 128 are the SM2 raw layouts _verifyRaw splits into r and s; 128 and 256 are also the RSA
// lengths, so the key type decides what a 128-byte block is.
bool IsRawLength(size_t n) { return n == 64 || n == 128 || n == 256; }
// Lengths taken as DER without parsing: r and s of 32 bytes give 2 + 34 + 34 = 70 bytes, and a
// leading zero byte on both gives 72.
bool IsDerLength(size_t n) { return n >= 70 && n <= 74; }
// Genuine SM2 DER signatures run from 8 bytes (r and s of one byte) up;
// the short ones are taken when they parse as one.
bool IsShortDer(std::span<const uint8_t> sig) {
  return sig.size() >= 8 && sig.size() < 70 && COpenSSLDigestVerify::IsDerSignature(sig);
}

// The signed attributes of a PKCS#7 made elsewhere under SHA-384 or SHA-512,
// which the message hash does not offer; false for any other digest.
bool HashWithLongSha(uint32_t digestAlg, std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  // For other digests _hashAttributes falls back to COpenSSLMsgHash and reassigns out there, so
  // what a false return leaves in it is not used.
  if (digestAlg != ALG_DIGEST_SHA384 && digestAlg != ALG_DIGEST_SHA512) return false;
  const EvpMdPtr md(EVP_MD_fetch(nullptr, DigestName(digestAlg), nullptr));
  // out starts at EVP_MAX_MD_SIZE and is cut to what EVP_Digest wrote: 48 bytes for SHA-384, 64
  // for SHA-512.
  unsigned int length = EVP_MAX_MD_SIZE;
  out.assign(length, 0);
  if (!md || EVP_Digest(data.data(), data.size(), out.data(), &length, md.get(), nullptr) != 1) return false;
  out.resize(length);
  return true;
}

}  // namespace

// Whatever the three tests do not catch falls to p7: 64 pattern bytes are raw, 71 bytes der, 40
// bytes der only if they parse as a signature, and 300 bytes p7.
SignatureForm SignatureFormOf(std::span<const uint8_t> sign) {
  // A PKCS#7 of 64, 128 or 256 bytes is no raw signature.
  if (COpenSSLPKCS7::IsSignedData(sign)) return SignatureForm::p7;
  if (IsRawLength(sign.size())) return SignatureForm::raw;
  if (IsDerLength(sign.size()) || IsShortDer(sign)) return SignatureForm::der;
  return SignatureForm::p7;
}

// True only for one SEQUENCE filling the whole input with exactly two non-empty INTEGERs inside;
// their values and padding are not checked.
bool COpenSSLDigestVerify::IsDerSignature(std::span<const uint8_t> sig) {
  der::Reader outer(sig);
  std::span<const uint8_t> body, r, s;
  if (!outer.Read(der::kSequence, body) || !outer.AtEnd()) return false;
  der::Reader fields(body);
  return fields.Read(der::kInteger, r) && fields.Read(der::kInteger, s) && fields.AtEnd() && !r.empty() &&
         !s.empty();
}

KeyManagerResult COpenSSLDigestVerify::verify(const uint8_t* digest, uint32_t digestLen, uint32_t digestAlg,
                                              const uint8_t* sig, uint32_t sigLen, const uint8_t* certDer,
                                              uint32_t certLen) {
  KM_TRACE_BEGIN(kTag);
  // The checks run digest, signature, certificate, so the first missing input is the one logged.
  if (digest == nullptr || digestLen == 0) {
    KM_TRACE_ERROR(kTag, "digest is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (sig == nullptr || sigLen == 0) {
    KM_TRACE_ERROR(kTag, "sign is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (certDer == nullptr || certLen == 0) {
    KM_TRACE_ERROR(kTag, "cert is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  X509Ptr cert = DecodeCertificate({certDer, certLen});
  if (!cert) {
    KM_TRACE_ERROR(kTag, "d2i_X509() failed!");
    return KMR_CERT_DECODE_FAILED;
  }
  EvpPkeyPtr key = CertificatePublicKey(cert.get());
  if (!key) {
    KM_TRACE_ERROR(kTag, "X509_get_pubkey() failed!");
    return KMR_CERT_PUBLIC_KEY_FAILED;
  }
  const std::span<const uint8_t> d(digest, digestLen), s(sig, sigLen);
  KeyManagerResult res;
  // digestAlg reaches only the raw and P7 paths; a DER SM2 signature does not use it.
  switch (SignatureFormOf(s)) {
    case SignatureForm::raw: res = _verifyRaw(d, digestAlg, s, key.get()); break;
    case SignatureForm::der: res = _verifyDer(d, s, key.get()); break;
    default: res = _verifyP7(d, digestAlg, s, key.get()); break;
  }
  if (res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "Verify signature failed! res=0x%x", res);
    return res;
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// An RSA key goes to _rsa_verify whatever the length. For EC keys, 64 bytes put each 32-byte half
// at the end of r and s with zeros before it, 128 bytes fill them whole, and 256 is refused.
KeyManagerResult COpenSSLDigestVerify::_verifyRaw(std::span<const uint8_t> digest, uint32_t digestAlg,
                                                  std::span<const uint8_t> sig, EVP_PKEY* key) {
  if (IsRsaKey(key)) return _rsa_verify(digest, digestAlg, sig, key);
  if (!IsEcOrSm2Key(key)) {
    KM_TRACE_ERROR(kTag, "X509 certificate public key type is unknown! pkey->type=0x%x",
                   static_cast<uint32_t>(EVP_PKEY_get_base_id(key)));
    return KMR_CERT_KEY_TYPE_UNKNOWN;
  }
  Sm2SignatureBlob blob;
  blob.bitLength = 256;
  if (sig.size() == 64) {
    std::copy_n(sig.begin(), 32, blob.r.end() - 32);
    std::copy_n(sig.begin() + 32, 32, blob.s.end() - 32);
  } else if (sig.size() == 128) {
    std::copy_n(sig.begin(), 64, blob.r.begin());
    std::copy_n(sig.begin() + 64, 64, blob.s.begin());
  } else {
    KM_TRACE_ERROR(kTag, "SM2 RAW signature length is wrong! sign_len=0x%zx", sig.size());
    return KMR_INVALID_DATA;
  }
  // Re-encoding the halves as DER lets raw and DER signatures share the one _sm2_verify check.
  std::vector<uint8_t> der;
  if (const KeyManagerResult res = COpenSSLASN1::i2d_SM2Signature(blob, der); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "i2d_SM2Signature() failed! res=0x%x", res);
    return res;
  }
  return _verifyDer(digest, der, key);
}

// An RSA key here means the signature had a DER length, which no RSA signature has, hence
// KMR_INVALID_DATA rather than a mismatch.
KeyManagerResult COpenSSLDigestVerify::_verifyDer(std::span<const uint8_t> digest, std::span<const uint8_t> sig,
                                                  EVP_PKEY* key) {
  if (IsRsaKey(key)) {
    KM_TRACE_ERROR(kTag, "Certificate is RSA, but signature length is wrong! sign_len = 0x%zx", sig.size());
    return KMR_INVALID_DATA;
  }
  if (!IsEcOrSm2Key(key)) {
    KM_TRACE_ERROR(kTag, "X509 certificate public key type is unknown! pkey->type=0x%x",
                   static_cast<uint32_t>(EVP_PKEY_get_base_id(key)));
    return KMR_CERT_KEY_TYPE_UNKNOWN;
  }
  return _sm2_verify(digest, sig, key);
}

KeyManagerResult COpenSSLDigestVerify::_rsa_verify(std::span<const uint8_t> digest, uint32_t digestAlg,
                                                   std::span<const uint8_t> sig, EVP_PKEY* key) {
  if (sig.size() != 128 && sig.size() != 256) {
    KM_TRACE_ERROR(kTag,
                   "Signature length (ulSignLen=0x%zx) is wrong! The RSA signature length should be 128 or 256.",
                   sig.size());
    return KMR_BAD_ARGUMENT;
  }
  // The prefix is looked up first, so an unknown digest algorithm fails even if the block holds
  // the bare digest.
  const std::span<const uint8_t> prefix = DigestInfoPrefix(digestAlg);
  if (prefix.empty()) {
    KM_TRACE_ERROR(kTag, "Digest alg is NOT support！ ulDigestAlg = 0x%x", digestAlg);
    return KMR_ALGORITHM_NOT_SUPPORTED;
  }
  // opened has the signature's size, which bounds the recovered block; len shrinks to what
  // verify_recover actually returned.
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::vector<uint8_t> opened(sig.size());
  size_t len = opened.size();
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_verify_recover(ctx.get(), opened.data(), &len, sig.data(), sig.size()) != 1) {
    KM_TRACE_ERROR(kTag, "RSA_public_decrypt() failed! ulRes=0x%x", KMR_RSA_SIGNATURE_MISMATCH);
    KM_TRACE_ERROR(kTag, "RSA signature verify failed!");
    return KMR_RSA_SIGNATURE_MISMATCH;
  }
  opened.resize(len);
  // The block holds the bare digest or the DigestInfo, nothing more or less.
  std::vector<uint8_t> withPrefix(prefix.begin(), prefix.end());
  withPrefix.insert(withPrefix.end(), digest.begin(), digest.end());
  // For a 32-byte SHA-256 digest the block must be exactly those 32 bytes or the prefix followed
  // by them; any other length fails both comparisons.
  const bool bare = std::ranges::equal(opened, digest);
  if (!bare && !std::ranges::equal(opened, withPrefix)) {
    KM_TRACE_ERROR(kTag, "RSA signature verify failed!");
    return KMR_RSA_SIGNATURE_MISMATCH;
  }
  return KMR_SUCCESS;
}

KeyManagerResult COpenSSLDigestVerify::_sm2_verify(std::span<const uint8_t> digest, std::span<const uint8_t> sig,
                                                   EVP_PKEY* key) {
  // The same length rules that route signatures here; other lengths are KMR_BAD_ARGUMENT, while
  // every later failure is KMR_FAILED.
  if (!IsDerLength(sig.size()) && !IsShortDer(sig)) {
    KM_TRACE_ERROR(kTag, "SM2 DER signature length is wrong! sign_len=0x%zx", sig.size());
    return KMR_BAD_ARGUMENT;
  }
  // OpenSSL 3 cannot mark an EC key as SM2: an EC key on another curve
  // would be checked as ECDSA, so only SM2 keys go on.
  if (!IsSm2Key(key)) {
    KM_TRACE_ERROR(kTag, "EVP_PKEY_set_alias_type() failed!");
    return KMR_FAILED;
  }
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) {
    KM_TRACE_ERROR(kTag, "EVP_PKEY_verify_init() failed!");
    return KMR_FAILED;
  }
  // The digest already includes Z: OpenSSL checks it as it is.
  if (EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) != 1) {
    KM_TRACE_ERROR(kTag, "EVP_PKEY_verify() failed!");
    return KMR_FAILED;
  }
  return KMR_SUCCESS;
}

KeyManagerResult COpenSSLDigestVerify::_verifyP7(std::span<const uint8_t> digest, uint32_t digestAlg,
                                                 std::span<const uint8_t> p7, EVP_PKEY* key) {
  COpenSSLPKCS7 signed7;
  KeyManagerResult res = signed7.decode(p7.data(), static_cast<uint32_t>(p7.size()));
  if (res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pSignedP7->decode() failed! res=0x%x", res);
    return res;
  }
  // sigLen goes in as the capacity of the fixed buffer and comes back as the inner value's length.
  uint8_t sigBuf[kPkcs7SignatureRequest];
  uint32_t sigLen = sizeof sigBuf;
  res = signed7.get_signature(sigBuf, &sigLen);
  if (res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pSignedP7->get_signature() failed! res=0x%x", res);
    return res;
  }
  std::vector<uint8_t> signedDigest(digest.begin(), digest.end());
  // A length query decides: KMR_SUCCESS with a non-zero length means signed attributes, KMR_FAILED
  // with length 0 means none and the given digest is verified as is, and any other answer is
  // returned as the error.
  uint32_t attrLen = 0;
  res = signed7.get_auth_attr(nullptr, &attrLen);
  const bool hasAttributes = res == KMR_SUCCESS && attrLen > 0;
  if (!hasAttributes && !(res == KMR_FAILED && attrLen == 0)) {
    KM_TRACE_ERROR(kTag, "pSignedP7->get_auth_attr() failed! res=0x%x", res);
    return res;
  }
  if (hasAttributes) {
    // The messageDigest attribute must equal the caller's digest byte for byte, length included,
    // or the result is KMR_P11_SIGNATURE_INVALID.
    uint8_t md[64];
    uint32_t mdLen = sizeof md;
    if (signed7.get_message_digest(md, &mdLen) != KMR_SUCCESS || !std::ranges::equal(std::span(md, mdLen), digest)) {
      KM_TRACE_ERROR(kTag, "Message digest in P7 is not the data's!");
      return KMR_P11_SIGNATURE_INVALID;
    }
    std::vector<uint8_t> attributes(attrLen);
    res = signed7.get_auth_attr(attributes.data(), &attrLen);
    if (res != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "pSignedP7->get_auth_attr() failed! res=0x%x", res);
      return res;
    }
    attributes.resize(attrLen);
    // From here signedDigest is the hash of the attributes, and that is what the inner signature
    // must cover.
    res = _hashAttributes(digestAlg, attributes, key, signedDigest);
    if (res != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "Hash with authAttrs data failed! res = 0x%x", res);
      return res;
    }
  }
  const std::span<const uint8_t> sig(sigBuf, sigLen);
  // The inner value is routed by length alone and never read as another PKCS#7; lengths that fit
  // neither raw nor DER are KMR_BAD_ARGUMENT.
  if (IsRawLength(sig.size())) {
    res = _verifyRaw(signedDigest, digestAlg, sig, key);
  } else if (IsDerLength(sig.size()) || IsShortDer(sig)) {
    res = _verifyDer(signedDigest, sig, key);
  } else {
    KM_TRACE_ERROR(kTag, "Signature length in P7 is wrong! raw_sign_len=0x%zx", sig.size());
    return KMR_BAD_ARGUMENT;
  }
  if (res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "_verifyRaw() failed! ulRes = 0x%x", res);
    return res;
  }
  return KMR_SUCCESS;
}

// SHA-384 and SHA-512 go through EVP directly; every other digest goes through COpenSSLMsgHash,
// with Z taken from the public key for SM3.
KeyManagerResult COpenSSLDigestVerify::_hashAttributes(uint32_t digestAlg, std::span<const uint8_t> attributes,
                                                       EVP_PKEY* key, std::vector<uint8_t>& signedDigest) {
  if (HashWithLongSha(digestAlg, attributes, signedDigest)) return KMR_SUCCESS;
  COpenSSLMsgHash hash;
  if (digestAlg == ALG_DIGEST_SM3) {
    const std::vector<uint8_t> point = EcPublicPoint(key);
    // The point must be 65 bytes, a leading byte then x and y of 32 bytes each, which become the
    // key for Z.
    if (point.size() != 65) return KMR_FAILED;
    hash.set_UseZ(true);
    hash.set_PublicKey(std::span<const uint8_t, 32>(point.data() + 1, 32),
                       std::span<const uint8_t, 32>(point.data() + 33, 32));
  }
  // The default SM2 user ID is passed to Init for every digest algorithm, not only SM3.
  const std::span<const uint8_t> id(reinterpret_cast<const uint8_t*>(kSm2DefaultUserId.data()),
                                    kSm2DefaultUserId.size());
  // 64 bytes of room, cut to the length Final reports; a failing step skips the later ones and its
  // code is returned.
  uint32_t len = 64;
  signedDigest.assign(len, 0);
  KeyManagerResult res = hash.Init(digestAlg, id);
  if (res == KMR_SUCCESS) res = hash.Update(attributes);
  if (res == KMR_SUCCESS) res = hash.Final(signedDigest.data(), &len);
  if (res == KMR_SUCCESS) signedDigest.resize(len);
  return res;
}

}  // namespace tessmoor
