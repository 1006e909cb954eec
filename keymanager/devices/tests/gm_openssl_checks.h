// Checks of token-made signatures with the openssl tool: SM2 signatures
// over a message with the default identity, and the pieces of a PKCS#7
// signature cut out with asn1parse.
#pragma once

#include "devices/gm_digest_sign.h"
#include "devices/tests/gm_test_data.h"
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/crypto/openssl_asn1.h"
#include "foundation/crypto/openssl_msg_hash.h"
#include "foundation/signeddata/openssl_pkcs7.h"
#include "foundation/testkit/openssl_cli.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <sstream>
#include <string>

namespace tessmoor::testing {

using testkit::Bytes;

// "openssl dgst -sm3 -verify" of a DER SM2 signature over the message.
inline bool OpensslVerifiesSm2(const std::string& dir, const std::string& pubPem, const Bytes& message,
                               const Bytes& derSignature) {
  return testkit::WriteFile(dir + "/check.msg", message) && testkit::WriteFile(dir + "/check.sig", derSignature) &&
         testkit::Sh(dir, "openssl dgst -sm3 -verify " + pubPem +
                              " -sigopt distid:1234567812345678 -signature check.sig check.msg");
}

// The SKF signature record (r and s in 64-byte fields) as DER.
inline Bytes RecordToDer(const Bytes& record) {
  Sm2SignatureBlob blob;
  std::copy_n(record.begin(), 64, blob.r.begin());
  std::copy_n(record.begin() + 64, 64, blob.s.begin());
  std::vector<uint8_t> der;
  COpenSSLASN1::i2d_SM2Signature(blob, der);
  return der;
}

// The signer's signed attributes (their [0] tag turned into SET, the bytes
// the signature covers) and the signature value of a PKCS#7 signed data,
// cut out with "openssl asn1parse -strparse".
inline bool CutP7(const std::string& dir, const Bytes& p7, Bytes& attributes, Bytes& signature) {
  if (!testkit::WriteFile(dir + "/cut.p7", p7)) return false;
  const std::string listing = testkit::ShOut(dir, "openssl asn1parse -inform DER -in cut.p7");
  std::istringstream lines(listing);
  std::string line, attrOffset, sigOffset;
  while (std::getline(lines, line)) {
    const std::string offset = line.substr(0, line.find(':'));
    if (line.find("d=5") == std::string::npos) continue;
    if (line.find("cont [ 0 ]") != std::string::npos) attrOffset = offset;
    if (line.find("OCTET STRING") != std::string::npos) sigOffset = offset;
  }
  if (attrOffset.empty() || sigOffset.empty()) return false;
  if (!testkit::Sh(dir, "openssl asn1parse -inform DER -in cut.p7 -strparse " + attrOffset +
                            " -noout -out cut.attrs") ||
      !testkit::Sh(dir, "openssl asn1parse -inform DER -in cut.p7 -strparse " + sigOffset + " -noout -out cut.sig")) {
    return false;
  }
  attributes = testkit::ReadFile(dir + "/cut.attrs");
  signature = testkit::ReadFile(dir + "/cut.sig");
  if (attributes.empty() || attributes[0] != 0xA0) return false;
  attributes[0] = 0x31;
  return !signature.empty();
}

// SM2 signatures of chosen DER length over a chosen digest, made with
// OpenSSL's arithmetic and the peer's private key: r is picked first and
// the digest made to fit it (e = r - x1 mod n), so every length comes at
// once instead of once in tens of thousands of random signatures.
inline Bytes Sm2SignatureOfLength(EVP_PKEY* key, size_t derLength, Bytes& e) {
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d);
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX* ctx = BN_CTX_new();
  const BIGNUM* n = EC_GROUP_get0_order(group);
  const size_t rBytes = derLength == 72 || derLength == 71 ? 33 : derLength == 70 ? 32 : derLength == 69 ? 31 : 30;
  const size_t sBytes = derLength == 72 ? 33 : 32;
  Bytes der;
  for (int attempt = 0; attempt < 1000 && der.empty(); ++attempt) {
    BIGNUM *k = BN_new(), *x1 = BN_new(), *r = BN_new(), *ev = BN_new(), *s = BN_new(), *t = BN_new();
    EC_POINT* p = EC_POINT_new(group);
    BN_rand_range(k, n);
    EC_POINT_mul(group, p, k, nullptr, nullptr, ctx);
    EC_POINT_get_affine_coordinates(group, p, x1, nullptr, ctx);
    // r: 256 bits with the top bit set (33-byte INTEGER), 255..249 bits (32),
    // 248..241 with the next byte's top bit clear (31), or 233..240 (30).
    const int rBits = rBytes == 33 ? 256 : rBytes == 32 ? 255 : rBytes == 31 ? 247 : 239;
    BN_rand(r, rBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    if (BN_cmp(r, n) >= 0) goto next;
    BN_mod_sub(ev, r, x1, n, ctx);
    // s = (1 + d)^-1 (k - r d) mod n
    BN_copy(t, d);
    BN_add_word(t, 1);
    BN_mod_inverse(t, t, n, ctx);
    BN_mod_mul(s, r, d, n, ctx);
    BN_mod_sub(s, k, s, n, ctx);
    BN_mod_mul(s, s, t, n, ctx);
    {
      const int sb = BN_num_bits(s);
      const bool sFits = sBytes == 33 ? sb == 256 : (sb <= 255 && sb > 248);
      if (!sFits) goto next;
    }
    {
      Sm2SignatureBlob blob;
      BN_bn2binpad(r, blob.r.data() + 32, 32);
      BN_bn2binpad(s, blob.s.data() + 32, 32);
      std::vector<uint8_t> out;
      COpenSSLASN1::i2d_SM2Signature(blob, out);
      if (out.size() == derLength) {
        der = out;
        e.assign(32, 0);
        BN_bn2binpad(ev, e.data(), 32);
      }
    }
  next:
    EC_POINT_free(p);
    BN_free(k), BN_free(x1), BN_free(r), BN_free(ev), BN_free(s), BN_free(t);
  }
  BN_CTX_free(ctx);
  EC_GROUP_free(group);
  BN_clear_free(d);
  return der;
}

// For a token signature `sig` of `message` (digest `e`) in `form`: the DER
// signature openssl checks and the bytes it signs (`message`, or a P7's
// signed attributes). A P7 must carry `e` as its message digest.
inline void OpensslSignatureOf(const std::string& dir, uint32_t form, const Bytes& sig,
                               const Bytes& message, const Bytes& e, Bytes& signedBytes, Bytes& der) {
  signedBytes = message;
  if (form == GM_SIGN_RAW || form == GM_SIGN_P1) {
    ASSERT_EQ(sig.size(), 128u);
    der = RecordToDer(sig);
  } else if (form == GM_SIGN_DER) {
    der = sig;
  } else {
    ASSERT_TRUE(CutP7(dir, sig, signedBytes, der));
    COpenSSLPKCS7 p7;
    ASSERT_EQ(p7.decode(sig.data(), static_cast<uint32_t>(sig.size())), 0u);
    Bytes md(32);
    uint32_t mdLen = 32;
    ASSERT_EQ(p7.get_message_digest(md.data(), &mdLen), 0u);
    EXPECT_EQ(md, e);
  }
}

// e = SM3(Z || M) by the foundation's software digest, Z from the token key
// `key` and the default signer id.
inline void SoftwareSm3E(const ECCPUBLICKEYBLOB& key, const Bytes& message, Bytes& e) {
  COpenSSLMsgHash soft;
  soft.set_UseZ(true);
  soft.set_PublicKey(std::span<const uint8_t, 32>(key.XCoordinate + 32, 32),
                     std::span<const uint8_t, 32>(key.YCoordinate + 32, 32));
  e.assign(32, 0);
  uint32_t eLen = 32;
  ASSERT_EQ(soft.Init(ALG_DIGEST_SM3, kIdBytes), 0u);
  ASSERT_EQ(soft.Update(message), 0u);
  ASSERT_EQ(soft.Final(e.data(), &eLen), 0u);
}

}  // namespace tessmoor::testing
