/*
 * Tests COpenSSLMsgHash, a streaming digest driven by Init, then Update once per piece, then
 * Final, which for SM3 can hash an SM2 Z value first once set_UseZ and set_PublicKey have been
 * called. Results are checked against a published SM3 vector, the openssl command-line tool,
 * signatures OpenSSL makes with an identity, and a Z input built here from OpenSSL's own SM2
 * curve. Other tests pin the call order. Final with a null buffer only reports the length. A
 * buffer that is too small leaves the operation open. A finished operation refuses more pieces but
 * accepts a new Init.
 */
#include "foundation/crypto/openssl_msg_hash.h"
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/crypto/software_keys.h"
#include "foundation/testkit/openssl_run.h"
#include "openssl_helpers.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

namespace tessmoor {
namespace {

using namespace testing_openssl;
using testkit::Hex;
using testkit::MakeRsaCertificate;
using testkit::MakeSm2Certificate;
using testkit::OpenSslTool;

// Views the string's bytes without copying, so the span is only valid while that string lives.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Runs one whole operation and returns an empty vector if any step fails, so a broken step shows
// up as a failed comparison. Final is called twice: first with no buffer to learn the length, then
// with a buffer of that size. This relies on the first call leaving the operation open.
std::vector<uint8_t> Digest(COpenSSLMsgHash& h, uint32_t alg, std::span<const uint8_t> id,
                            const std::vector<std::span<const uint8_t>>& pieces) {
  if (h.Init(alg, id) != KMR_SUCCESS) return {};
  for (auto piece : pieces) {
    if (h.Update(piece) != KMR_SUCCESS) return {};
  }
  uint32_t len = 0;
  if (h.Final(nullptr, &len) != KMR_SUCCESS) return {};
  std::vector<uint8_t> out(len);
  if (h.Final(out.data(), &len) != KMR_SUCCESS) return {};
  // Keeps only as many bytes as the second Final reports writing.
  out.resize(len);
  return out;
}

// EcPublicPoint must give the uncompressed point 0x04 || X || Y, 65 bytes in all. Bytes 1..32 are
// X and 33..64 are Y, passed as fixed 32-byte spans. Z is switched on too, so every SM3 Init on h
// needs an identity.
void SetKey(COpenSSLMsgHash& h, EVP_PKEY* key) {
  const std::vector<uint8_t> point = EcPublicPoint(key);
  ASSERT_EQ(point.size(), 65u);
  h.set_UseZ(true);
  h.set_PublicKey(std::span<const uint8_t, 32>(point.data() + 1, 32), std::span<const uint8_t, 32>(point.data() + 33, 32));
}

// A signature over the bare digest, as the token and our verifier see it.
bool VerifyDigest(EVP_PKEY* key, std::span<const uint8_t> digest, std::span<const uint8_t> sig) {
  // EVP_PKEY_verify takes the digest as it is and hashes nothing itself. It passes only if our
  // digest equals the SM3(Z || M) OpenSSL computed while signing.
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

TEST(OpenSSLMsgHash, Sm3StandardVector) {
  COpenSSLMsgHash h;
  // No identity is given and Z is off, so this is plain SM3 of the three bytes "abc".
  const std::vector<uint8_t> d = Digest(h, ALG_DIGEST_SM3, {}, {Bytes("abc")});
  EXPECT_EQ(Hex(d), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
}

TEST(OpenSSLMsgHash, DigestsAgainstOpenSslDgst) {
  OpenSslTool cli;
  ASSERT_TRUE(cli.ok());
  // The 3000 random bytes are hashed by the tool in one go and by us in pieces of 1, 1999 and 1000
  // bytes, so joining across Update calls is checked.
  std::vector<uint8_t> data(3000);
  RAND_bytes(data.data(), static_cast<int>(data.size()));
  cli.Write("data.bin", data);
  const std::span<const uint8_t> all(data);
  struct Row {
    uint32_t alg;
    const char* dgst;
    size_t len;
  };
  for (const Row& r : {Row{ALG_DIGEST_MD5, "-md5", 16}, Row{ALG_DIGEST_SHA1, "-sha1", 20},
                       Row{ALG_DIGEST_SHA256, "-sha256", 32}, Row{ALG_DIGEST_SM3, "-sm3", 32}}) {
    SCOPED_TRACE(r.dgst);
    ASSERT_TRUE(cli.Run({"dgst", r.dgst, "-binary", "-out", "d.bin", "data.bin"}));
    COpenSSLMsgHash h;
    h.set_UseZ(true);  // only SM3 takes Z; the others ignore the identity and key
    const std::vector<uint8_t> ours =
        Digest(h, r.alg, Bytes("ignored"), {all.first(1), all.subspan(1, 1999), all.subspan(2000)});
    if (r.alg == ALG_DIGEST_SM3) {
      EXPECT_NE(ours, cli.Read("d.bin"));  // Z of a zero key went in first
      COpenSSLMsgHash plain;
      // A fresh object never told to use Z hashes the message alone and must match the tool's
      // plain SM3.
      EXPECT_EQ(Digest(plain, r.alg, {}, {all}), cli.Read("d.bin"));
    } else {
      EXPECT_EQ(ours.size(), r.len);
      EXPECT_EQ(ours, cli.Read("d.bin"));
    }
  }
}

// SM3(Z || M) is the digest OpenSSL signs when given the identity; checked
// for the default identity, a long one (past what a 512-byte Z buffer
// holds) and the longest OpenSSL signs with (one byte under ENTL's limit).
TEST(OpenSSLMsgHash, ZValueMatchesOpenSslSignatures) {
  EvpPkeyPtr key = NewSm2Key();
  ASSERT_TRUE(key);
  const std::string message = "the message the token signed";
  for (size_t idLen : {size_t{16}, size_t{1}, size_t{319}, size_t{600}, kSm2MaxUserIdLength - 1}) {
    SCOPED_TRACE(idLen);
    std::string id(idLen, 'i');
    // Each identity cycles a..z, so a byte placed wrongly or dropped changes Z.
    for (size_t i = 0; i < idLen; ++i) id[i] = static_cast<char>('a' + i % 26);
    const std::string_view idView = id;
    const std::vector<uint8_t> sig = PlainSign(key.get(), Bytes(message), &idView);
    ASSERT_FALSE(sig.empty());
    COpenSSLMsgHash h;
    SetKey(h, key.get());
    const std::vector<uint8_t> digest = Digest(h, ALG_DIGEST_SM3, Bytes(id), {Bytes(message)});
    ASSERT_EQ(digest.size(), 32u);
    EXPECT_TRUE(VerifyDigest(key.get(), digest, sig));
    // Another identity gives another digest.
    COpenSSLMsgHash other;
    SetKey(other, key.get());
    // A leading "x" changes both the identity bytes and ENTL, so Z and the digest differ and
    // OpenSSL's signature must not verify.
    EXPECT_FALSE(VerifyDigest(key.get(), Digest(other, ALG_DIGEST_SM3, Bytes("x" + id), {Bytes(message)}), sig));
  }
  COpenSSLMsgHash h;
  SetKey(h, key.get());
  // An identity of exactly kSm2MaxUserIdLength is accepted by Init, one byte more than OpenSSL was
  // asked to sign with above.
  ASSERT_EQ(h.Init(ALG_DIGEST_SM3, Bytes(std::string(kSm2MaxUserIdLength, 'i'))), KMR_SUCCESS);
  uint8_t d[32];
  uint32_t len = sizeof d;
  ASSERT_EQ(h.Update(Bytes("m")), KMR_SUCCESS);
  ASSERT_EQ(h.Final(d, &len), KMR_SUCCESS);
  const std::string tooLong(kSm2MaxUserIdLength + 1, 'i');
  // This Init comes after a completed Final, so refusing it must leave no operation open, which
  // the next Update confirms.
  EXPECT_EQ(h.Init(ALG_DIGEST_SM3, Bytes(tooLong)), KMR_BAD_ARGUMENT);
  EXPECT_EQ(h.Update(Bytes("m")), KMR_BAD_ARGUMENT);  // nothing started
}

// The Z input, built here from OpenSSL's own SM2 group: ENTL 0x0080 for a
// 16-byte identity, then the identity, a, b, G and the key.
TEST(OpenSSLMsgHash, ZInputLayout) {
  EvpPkeyPtr key = NewSm2Key();
  ASSERT_TRUE(key);
  using GroupPtr = std::unique_ptr<EC_GROUP, OpenSslDeleter<EC_GROUP_free>>;
  using BnPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BN_free>>;
  // The expected Z is assembled from OpenSSL's curve parameters rather than from constants held by
  // the code under test.
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
  ASSERT_TRUE(group);
  BnPtr p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
  ASSERT_EQ(EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr), 1);
  ASSERT_EQ(EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), gx.get(), gy.get(),
                                            nullptr),
            1);
  // ENTL is the identity length in bits as two big-endian bytes: 16 bytes × 8 = 128 = 0x0080.
  std::vector<uint8_t> input = {0x00, 0x80};
  const std::string id = "1234567812345678";
  input.insert(input.end(), id.begin(), id.end());
  // BN_bn2binpad left-pads each of a, b, Gx and Gy to 32 bytes and returns 32 only if the value
  // fits.
  for (BIGNUM* bn : {a.get(), b.get(), gx.get(), gy.get()}) {
    uint8_t buf[32];
    ASSERT_EQ(BN_bn2binpad(bn, buf, 32), 32);
    input.insert(input.end(), buf, buf + 32);
  }
  const std::vector<uint8_t> point = EcPublicPoint(key.get());
  // Skips the 0x04 prefix so that only X || Y is appended.
  input.insert(input.end(), point.begin() + 1, point.end());

  COpenSSLMsgHash plain;
  const std::vector<uint8_t> expected = Digest(plain, ALG_DIGEST_SM3, {}, {input});
  COpenSSLMsgHash h;
  SetKey(h, key.get());
  std::array<uint8_t, 32> z{};
  // Z is written into a fixed 32-byte array. It must equal SM3 of the input built above.
  ASSERT_EQ(h._gm_sm3_getZ(Bytes(id), z), KMR_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(z.begin(), z.end()), expected);
  // An empty identity is refused, since ENTL would be zero.
  EXPECT_EQ(h._gm_sm3_getZ({}, z), KMR_BAD_ARGUMENT);
}

TEST(OpenSSLMsgHash, FinalWithoutBufferKeepsTheDigestRunning) {
  COpenSSLMsgHash h;
  ASSERT_EQ(h.Init(ALG_DIGEST_SHA256, {}), KMR_SUCCESS);
  ASSERT_EQ(h.Update(Bytes("ab")), KMR_SUCCESS);
  uint32_t len = 0;
  // Asks only for the length, 32 for SHA-256. The digest stays open, so "ab" followed by "c"
  // hashes as "abc".
  ASSERT_EQ(h.Final(nullptr, &len), KMR_SUCCESS);
  EXPECT_EQ(len, 32u);
  ASSERT_EQ(h.Update(Bytes("c")), KMR_SUCCESS);  // still open
  std::vector<uint8_t> out(31);
  len = 31;
  EXPECT_EQ(h.Final(out.data(), &len), KMR_BUFFER_TOO_SMALL);  // still open too
  out.resize(32);
  len = 32;
  ASSERT_EQ(h.Final(out.data(), &len), KMR_SUCCESS);
  EXPECT_EQ(Hex(out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");  // SHA-256("abc")
  // Finished: no more pieces, and a new operation may start.
  EXPECT_EQ(h.Update(Bytes("x")), KMR_BAD_ARGUMENT);
  EXPECT_EQ(h.Final(out.data(), &len), KMR_BAD_ARGUMENT);
  EXPECT_EQ(h.Init(ALG_DIGEST_MD5, {}), KMR_SUCCESS);
}

TEST(OpenSSLMsgHash, ArgumentAndStateErrors) {
  COpenSSLMsgHash h;
  // Zero, unknown values and SHA-384/512 are all refused before any state is set up.
  for (uint32_t bad : {0u, uint32_t{ALG_DIGEST_SHA384}, uint32_t{ALG_DIGEST_SHA512}, 0x600u, 0x4002u}) {
    EXPECT_EQ(h.Init(bad, {}), KMR_ALGORITHM_NOT_SUPPORTED) << bad;
  }
  h.set_UseZ(true);
  EXPECT_EQ(h.Init(ALG_DIGEST_SM3, {}), KMR_BAD_ARGUMENT);  // Z needs an identity
  ASSERT_EQ(h.Init(ALG_DIGEST_SM3, Bytes("id")), KMR_SUCCESS);
  // A second Init while an operation is open is refused, not restarted.
  EXPECT_EQ(h.Init(ALG_DIGEST_SM3, Bytes("id")), KMR_ALREADY_INITIALIZED);
  EXPECT_EQ(h.Update({}), KMR_BAD_ARGUMENT);  // an empty message still needs one piece
  // Final needs a length pointer even when there is no buffer.
  EXPECT_EQ(h.Final(nullptr, nullptr), KMR_BAD_ARGUMENT);
}

}  // namespace
}  // namespace tessmoor
