// The RSA exports against emulated tokens, every result cross-checked with
// OpenSSL: signatures verify as PKCS#1 v1.5, raw operations equal OpenSSL's
// raw RSA, exported session keys unwrap on the host, imported pairs sign
// and decipher as the keys they were made from.
#include "host_crypto.h"
#include "token_session.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <functional>
#include <memory>

namespace skftest {
namespace {

// Deleter so a Pkey frees its EVP_PKEY when the test scope ends, including on an early ASSERT
// return.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
// BN_clear_free zeroes a BIGNUM before freeing it, and private factors and exponents pass through
// Bn.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The records store each number big-endian and right-aligned in a fixed field, with zero bytes in
// front, so the value is the last n bytes. For example, a 1024-bit modulus in the 256-byte field
// is bytes 128 to 255. n must not exceed fieldSize.
Bytes Tail(const std::uint8_t* field, std::size_t fieldSize, std::size_t n) {
  return Bytes(field + fieldSize - n, field + fieldSize);
}

// ---- OpenSSL keys from and into the records ----------------------------

struct Numbers {
  std::uint32_t bits = 0;
  // Big-endian byte strings, each as long as its share of the modulus, as KeyFromNumbers hands
  // them to BN_bin2bn.
  Bytes n, e, d, p, q, dp, dq, qinv;
};

// n and d take BitLen/8 bytes, and the five CRT values take BitLen/16 bytes from their 128-byte
// fields. For 2048 bits that is 256 and 128, filling the fields exactly. For 1024 bits it is 128
// and 64, taken from the back. The exponent is the whole 4-byte field, and its leading zeros do
// not change the number.
Numbers NumbersOf(const RSAPRIVATEKEYBLOBEX& blob) {
  const std::size_t full = blob.BitLen / 8, half = blob.BitLen / 16;
  return {blob.BitLen,
          Tail(blob.Modulus, 256, full),
          Bytes(blob.PublicExponent, blob.PublicExponent + 4),
          Tail(blob.PrivateExponent, 256, full),
          Tail(blob.Prime1, 128, half),
          Tail(blob.Prime2, 128, half),
          Tail(blob.Prime1Exponent, 128, half),
          Tail(blob.Prime2Exponent, 128, half),
          Tail(blob.Coefficient, 128, half)};
}

// Builds an OpenSSL key from raw numbers through an OSSL_PARAM list. If OpenSSL rejects them, key
// stays null and the returned Pkey is empty, which callers catch with ASSERT_TRUE(key).
Pkey KeyFromNumbers(const Numbers& k, bool withPrivate) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The builder holds only pointers to these BIGNUMs, so they must live until
  // OSSL_PARAM_BLD_to_param has run. Growing the vector moves the unique_ptrs but not the BIGNUMs,
  // so the pushed pointers stay valid.
  std::vector<Bn> keep;
  auto push = [&](const char* name, const Bytes& v) {
    keep.emplace_back(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
    OSSL_PARAM_BLD_push_BN(bld, name, keep.back().get());
  };
  push(OSSL_PKEY_PARAM_RSA_N, k.n);
  push(OSSL_PKEY_PARAM_RSA_E, k.e);
  if (withPrivate) {
    push(OSSL_PKEY_PARAM_RSA_D, k.d);
    push(OSSL_PKEY_PARAM_RSA_FACTOR1, k.p);
    push(OSSL_PKEY_PARAM_RSA_FACTOR2, k.q);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT1, k.dp);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT2, k.dq);
    push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.qinv);
  }
  // to_param copies the numbers into params, so the builder can be freed after the key is made.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  // The selection must match what was pushed: only n and e for a public key, all eight numbers for
  // a key pair.
  EVP_PKEY_fromdata(ctx.get(), &key, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return Pkey(key);
}

// Only the trailing BitLen/8 bytes of the modulus are read, so whatever lies in front of them has
// no effect on the key.
Pkey PublicKeyOf(const RSAPUBLICKEYBLOBEX& blob) {
  Numbers k;
  k.n = Tail(blob.Modulus, 256, blob.BitLen / 8);
  k.e = Bytes(blob.PublicExponent, blob.PublicExponent + 4);
  return KeyFromNumbers(k, false);
}

// Copies everything after the first 4 bytes. This relies on RSAPUBLICKEYBLOB being a 4-byte AlgID
// followed by the fields of RSAPUBLICKEYBLOBEX in the same order.
RSAPUBLICKEYBLOBEX WithoutAlgId(const RSAPUBLICKEYBLOB& blob) {
  RSAPUBLICKEYBLOBEX ex{};
  std::memcpy(&ex, reinterpret_cast<const std::uint8_t*>(&blob) + 4, sizeof ex);
  return ex;
}

// Writes the named parameter big-endian, zero-padded in front to width bytes. If the number needs
// more than width bytes, BN_bn2binpad fails and out stays all zero.
Bytes BnParam(EVP_PKEY* key, const char* name, std::size_t width) {
  BIGNUM* raw = nullptr;
  EVP_PKEY_get_bn_param(key, name, &raw);
  Bn bn(raw);
  Bytes out(width);
  BN_bn2binpad(bn.get(), out.data(), static_cast<int>(width));
  return out;
}

Pkey GenerateHostKey(unsigned bits) { return Pkey(EVP_RSA_gen(bits)); }

// A host key as the records hold it.
RSAPRIVATEKEYBLOBEX PrivateRecordOf(EVP_PKEY* key, std::uint32_t bits) {
  // The zero-initialised blob keeps every field's leading bytes zero, and put copies each value
  // into the tail of its field. For 1024 bits, the modulus lands at offset 128 of 256 and each
  // prime at offset 64 of 128, matching what NumbersOf reads back.
  RSAPRIVATEKEYBLOBEX blob{};
  blob.BitLen = bits;
  const std::size_t full = bits / 8, half = bits / 16;
  auto put = [](std::uint8_t* field, std::size_t fieldSize, const Bytes& v) {
    std::memcpy(field + fieldSize - v.size(), v.data(), v.size());
  };
  put(blob.Modulus, 256, BnParam(key, OSSL_PKEY_PARAM_RSA_N, full));
  put(blob.PublicExponent, 4, BnParam(key, OSSL_PKEY_PARAM_RSA_E, 4));
  put(blob.PrivateExponent, 256, BnParam(key, OSSL_PKEY_PARAM_RSA_D, full));
  put(blob.Prime1, 128, BnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1, half));
  put(blob.Prime2, 128, BnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2, half));
  put(blob.Prime1Exponent, 128, BnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, half));
  put(blob.Prime2Exponent, 128, BnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, half));
  put(blob.Coefficient, 128, BnParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half));
  return blob;
}

// AlgID is set so the record reads like one from the card. WithoutAlgId later drops those first 4
// bytes for the Ex form.
RSAPUBLICKEYBLOB PublicRecordOf(EVP_PKEY* key, std::uint32_t bits) {
  RSAPUBLICKEYBLOB blob{};
  blob.AlgID = SGD_RSA;
  blob.BitLen = bits;
  const Bytes n = BnParam(key, OSSL_PKEY_PARAM_RSA_N, bits / 8);
  std::memcpy(blob.Modulus + 256 - n.size(), n.data(), n.size());
  const Bytes e = BnParam(key, OSSL_PKEY_PARAM_RSA_E, 4);
  std::memcpy(blob.PublicExponent, e.data(), 4);
  return blob;
}

// ---- OpenSSL operations ---------------------------------------------------

// Encrypt (public key) or decrypt (private key) with the padding given.
Bytes Crypt(EVP_PKEY* key, bool encrypt, int padding, const Bytes& in) {
  // Returns an empty Bytes on any failure. Callers see that as a size or content mismatch rather
  // than a crash.
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1) return {};
  // The padding can only be set after the init call, because the context must already be set up
  // for encryption or decryption.
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
  std::size_t len = 0;
  auto run = [&](std::uint8_t* out) {
    return encrypt ? EVP_PKEY_encrypt(ctx.get(), out, &len, in.data(), in.size())
                   : EVP_PKEY_decrypt(ctx.get(), out, &len, in.data(), in.size());
  };
  // The first pass with a null output only reports a maximum length in len. The second pass writes
  // the data and may lower len, for example to 16 after removing PKCS#1 padding, hence the resize.
  if (run(nullptr) != 1) return {};
  Bytes out(len);
  if (run(out.data()) != 1) return {};
  out.resize(len);
  return out;
}
// With no padding, OpenSSL needs the input to be exactly the modulus length and, for the public
// operation, numerically below the modulus. RandomBlock produces such input.
Bytes RawPublic(EVP_PKEY* key, const Bytes& in) { return Crypt(key, true, RSA_NO_PADDING, in); }
Bytes RawPrivate(EVP_PKEY* key, const Bytes& in) { return Crypt(key, false, RSA_NO_PADDING, in); }

// PKCS#1 v1.5 signature check of a SHA-256 digest.
bool VerifiesSha256(EVP_PKEY* key, const Bytes& digest, const Bytes& signature) {
  // With the signature digest set, OpenSSL builds the DigestInfo itself, so this takes the bare
  // 32-byte digest. The card is given the DigestInfo form of the same digest.
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  EVP_PKEY_verify_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                         digest.size()) == 1;
}

// The DER DigestInfo of a SHA-256 digest: what a caller hands to the card.
Bytes DigestInfoSha256(const Bytes& digest) {
  // A fixed 19-byte prefix followed by the digest. A 32-byte SHA-256 digest gives 51 bytes, the
  // data length used in PrivateKeyOperationsNeedTheUserPin.
  Bytes info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  info.insert(info.end(), digest.begin(), digest.end());
  return info;
}

// A random block below any modulus of that size.
Bytes RandomBlock(std::size_t n) {
  // n must be at least 2.
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  // A zero first byte keeps the value below 2^(8n-8), which is below any n-byte modulus whose top
  // byte is nonzero.
  b[0] = 0x00;
  // Setting this bit makes the value at least 2^(8n-16), so it is never 0 or 1, the values that
  // raw RSA maps to themselves.
  b[1] |= 0x01;
  return b;
}

// ---- the fixture -----------------------------------------------------------

class RsaTest : public TokenSession {
 protected:
  // If the base SetUp failed, the test stops here and gtest skips the body. The user PIN is
  // verified so that the private-key operations in the tests are allowed. container_ is an RSA
  // container named RSA_1 and is recorded for TearDown.
  void SetUp() override {
    TokenSession::SetUp();
    if (HasFatalFailure()) return;
    app_ = CreateApp();
    ASSERT_NE(app_, nullptr);
    ASSERT_EQ(VerifyPin("VELK_APP", USER_TYPE, kUserPin), 0x9000u);
    container_ = NewContainer("RSA_1");
  }
  // Every handle in containers_ is closed before the application that owns it, and only then is
  // the base session torn down.
  void TearDown() override {
    for (HCONTAINER c : containers_) EXPECT_EQ(SKF_CloseContainer(c), SAR_OK);
    if (app_ != nullptr) {
      EXPECT_EQ(SKF_CloseApplication(app_), SAR_OK);
    }
    TokenSession::TearDown();
  }
  // The handle is recorded only when it is non-null. On failure it returns null with a non-fatal
  // EXPECT, so callers that need the container must check the result.
  HCONTAINER NewContainer(const std::string& name) {
    HCONTAINER c = nullptr;
    EXPECT_EQ(SKF_CreateContainer(app_, const_cast<char*>(name.c_str()), &c), SAR_OK);
    if (c != nullptr) containers_.push_back(c);
    return c;
  }
  // The card's identifier of a container, from a raw open.
  Bytes ContainerRef4(const std::string& name) {
    const auto app = AppIdOf("VELK_APP");
    Bytes command = {0x80, 0x42, 0x00, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(2 + name.size()),
                     app[0], app[1]};
    command.insert(command.end(), name.begin(), name.end());
    command.insert(command.end(), {0x00, 0x02});
    std::uint32_t sw = 0;
    const Bytes id = Raw(command, sw);
    EXPECT_EQ(sw, 0x9000u);
    return id.size() == 2 ? Bytes{app[0], app[1], id[0], id[1]} : Bytes{};
  }
  // Signs SHA-256 of `message` as a DigestInfo with the container's
  // signing key; the signature.
  Bytes Sign(HCONTAINER c, const Bytes& message, Bytes& digestInfo) {
    // digestInfo is returned as well so the caller can verify the signature on the card with
    // exactly the input that was signed.
    digestInfo = DigestInfoSha256(Digest(EVP_sha256(), message));
    // 300 bytes is above the 256 that a 2048-bit signature needs. The card's len trims the buffer,
    // and the caller asserts the size.
    Bytes signature(300, 0xEE);
    ULONG len = static_cast<ULONG>(signature.size());
    EXPECT_EQ(SKF_RSASignData(c, digestInfo.data(), static_cast<ULONG>(digestInfo.size()),
                              signature.data(), &len),
              SAR_OK);
    signature.resize(len);
    return signature;
  }

  HAPPLICATION app_ = nullptr;
  HCONTAINER container_ = nullptr;
  std::vector<HCONTAINER> containers_;
};

// ---- key generation and signatures ----------------------------------------

TEST_F(RsaTest, SignaturesVerifyInOpenSSLAndOnTheCard) {
  for (std::uint32_t bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    RSAPUBLICKEYBLOB blob;
    // The buffer is filled with 0xEE so that the zero-prefix check below proves the call wrote the
    // leading bytes rather than finding them already zero.
    std::memset(&blob, 0xEE, sizeof blob);
    ASSERT_EQ(SKF_GenRSAKeyPair(container_, bits, &blob), SAR_OK);
    EXPECT_EQ(blob.AlgID, SGD_RSA);
    EXPECT_EQ(blob.BitLen, bits);
    // Zero in front of a short modulus; the modulus has its top bit set.
    EXPECT_EQ(Bytes(blob.Modulus, blob.Modulus + 256 - bits / 8), Bytes(256 - bits / 8, 0));
    // A first significant byte of at least 0x80 means the modulus is truly bits long, not shorter.
    EXPECT_GE(blob.Modulus[256 - bits / 8], 0x80);

    const Bytes message = Pattern(100, static_cast<std::uint8_t>(bits));
    Bytes digestInfo;
    Bytes signature = Sign(container_, message, digestInfo);
    ASSERT_EQ(signature.size(), bits / 8);
    const RSAPUBLICKEYBLOBEX ex = WithoutAlgId(blob);
    // Built from the record the card returned, so the OpenSSL check covers the card's encoding of
    // the modulus and exponent as well as the signature.
    const Pkey key = PublicKeyOf(ex);
    ASSERT_TRUE(key);
    EXPECT_TRUE(VerifiesSha256(key.get(), Digest(EVP_sha256(), message), signature));

    // The same DigestInfo and signature are checked three ways on the card: the AlgID form, the Ex
    // form, and the AlgID form with AlgID cleared.
    EXPECT_EQ(SKF_RSAVerify(dev_, &blob, digestInfo.data(), static_cast<ULONG>(digestInfo.size()),
                            signature.data(), static_cast<ULONG>(signature.size())),
              SAR_OK);
    RSAPUBLICKEYBLOBEX exCopy = ex;
    EXPECT_EQ(SKF_RSAVerifyEx(dev_, &exCopy, digestInfo.data(),
                              static_cast<ULONG>(digestInfo.size()), signature.data(),
                              static_cast<ULONG>(signature.size())),
              SAR_OK);
    // The AlgID is not read.
    RSAPUBLICKEYBLOB noAlgId = blob;
    noAlgId.AlgID = 0;
    EXPECT_EQ(SKF_RSAVerify(dev_, &noAlgId, digestInfo.data(),
                            static_cast<ULONG>(digestInfo.size()), signature.data(),
                            static_cast<ULONG>(signature.size())),
              SAR_OK);
    // One bit changed: refused by the card (6988, not in the map).
    signature[signature.size() / 2] ^= 0x10;
    EXPECT_EQ(SKF_RSAVerify(dev_, &blob, digestInfo.data(), static_cast<ULONG>(digestInfo.size()),
                            signature.data(), static_cast<ULONG>(signature.size())),
              SAR_CARD_STATUS_ERR);
    EXPECT_FALSE(VerifiesSha256(key.get(), Digest(EVP_sha256(), message), signature));
  }
}

// Key spec 0 generates into the exchange slot, as the container info and the private operation
// show below.
TEST_F(RsaTest, GenRSAKeyPairExWritesOnlyTheKeyAndFillsTheSlotNamed) {
  RSAPUBLICKEYBLOBEX blob;
  std::memset(&blob, 0xEE, sizeof blob);
  ASSERT_EQ(SKF_GenRSAKeyPairEx(container_, 1024, 0, &blob), SAR_OK);
  EXPECT_EQ(blob.BitLen, 1024u);
  // Only the leading 128 bytes keep the 0xEE fill. Unlike SKF_GenRSAKeyPair, this call leaves the
  // bytes in front of a 1024-bit modulus untouched, and PublicKeyOf reads just the trailing 128.
  EXPECT_EQ(Bytes(blob.Modulus, blob.Modulus + 128), Bytes(128, 0xEE));

  // The exchange slot holds the new pair: the container's raw private
  // operation inverts OpenSSL's raw public one; the signing slot is empty.
  BYTE info[11] = {};
  ASSERT_EQ(SKF_GetContainerInfo(container_, info), SAR_OK);
  EXPECT_EQ(info[0], 1);
  // Bytes 7 and 8 read as a big-endian 1024, and bytes 3 and 4 read as 0, matching the slot
  // contents stated above.
  EXPECT_EQ((info[7] << 8) | info[8], 1024);
  EXPECT_EQ((info[3] << 8) | info[4], 0);

  const Pkey key = PublicKeyOf(blob);
  const Bytes input = RandomBlock(128);
  Bytes output(256, 0xEE);
  ULONG len = static_cast<ULONG>(output.size());
  // The card's raw private operation on input, undone by OpenSSL's raw public operation with the
  // returned key, must give input back. This proves the exchange slot holds the pair whose public
  // half was returned.
  ASSERT_EQ(SKF_IntRSAPriKeyOperation(container_, 0, const_cast<BYTE*>(input.data()), 128,
                                      output.data(), &len),
            SAR_OK);
  ASSERT_EQ(len, 128u);
  output.resize(len);
  EXPECT_EQ(RawPublic(key.get(), output), input);
  // Key spec 1 names the signing slot, which this container leaves empty.
  EXPECT_EQ(SKF_IntRSAPriKeyOperation(container_, 1, const_cast<BYTE*>(input.data()), 128,
                                      output.data(), &len),
            SAR_CONTAINER_ERR);
}

// ---- raw operations ----------------------------------------------------------

TEST_F(RsaTest, RawOperationsEqualOpenSSL) {
  for (std::uint32_t bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    RSAPRIVATEKEYBLOBEX pri{};
    ASSERT_EQ(SKF_GenExtRSAKey(dev_, bits, &pri), SAR_OK);
    ASSERT_EQ(pri.BitLen, bits);
    // The host pair hangs together as OpenSSL sees it.
    const Pkey key = KeyFromNumbers(NumbersOf(pri), true);
    ASSERT_TRUE(key);
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_pairwise_check(check.get()), 1);

    const Bytes input = RandomBlock(bits / 8);
    // Length query: nothing sent.
    StartTrace();
    ULONG len = 0;
    ASSERT_EQ(SKF_ExtRSAPriKeyOperation(dev_, &pri, const_cast<BYTE*>(input.data()), bits / 8,
                                        nullptr, &len),
              SAR_OK);
    EXPECT_EQ(len, bits / 8);
    EXPECT_TRUE(Sent().empty());

    Bytes priOut(256, 0xEE);
    ASSERT_EQ(SKF_ExtRSAPriKeyOperation(dev_, &pri, const_cast<BYTE*>(input.data()), bits / 8,
                                        priOut.data(), &len),
              SAR_OK);
    ASSERT_EQ(len, bits / 8);
    priOut.resize(len);
    // The card's raw private result must equal OpenSSL's raw private result on the same input.
    EXPECT_EQ(priOut, RawPrivate(key.get(), input));

    // The public record is built by copying whole fields, since both records use the same 256-byte
    // modulus and 4-byte exponent fields.
    RSAPUBLICKEYBLOBEX pub{};
    pub.BitLen = pri.BitLen;
    std::memcpy(pub.Modulus, pri.Modulus, 256);
    std::memcpy(pub.PublicExponent, pri.PublicExponent, 4);
    Bytes pubOut(256, 0xEE);
    ASSERT_EQ(SKF_ExtRSAPubKeyOperation(dev_, &pub, priOut.data(), bits / 8, pubOut.data(), &len),
              SAR_OK);
    ASSERT_EQ(len, bits / 8);
    pubOut.resize(len);
    EXPECT_EQ(pubOut, input);
    // The card's public operation on the raw input must also match OpenSSL's. The lambda's return
    // code is not checked, so a failure shows up as a byte mismatch.
    EXPECT_EQ(RawPublic(key.get(), input), [&] {
      Bytes out(256);
      ULONG outLen = static_cast<ULONG>(out.size());
      SKF_ExtRSAPubKeyOperation(dev_, &pub, const_cast<BYTE*>(input.data()), bits / 8, out.data(),
                                &outLen);
      out.resize(outLen);
      return out;
    }());
  }
}

// ---- session keys ------------------------------------------------------------

TEST_F(RsaTest, ExportedSessionKeyUnwrapsOnTheHostAndEnciphers) {
  struct Case {
    unsigned bits;
    bool exForm;
  };
  // The 2048-bit case uses the AlgID form of the export and the 1024-bit case uses the Ex form, so
  // each form and each size is covered once.
  for (const Case& c : {Case{2048, false}, Case{1024, true}}) {
    SCOPED_TRACE(c.bits);
    const Pkey host = GenerateHostKey(c.bits);
    ASSERT_TRUE(host);
    // The card wraps a fresh SM4 key under this host public key, so only the host's private key
    // can recover it.
    RSAPUBLICKEYBLOB blob = PublicRecordOf(host.get(), c.bits);
    RSAPUBLICKEYBLOBEX ex = WithoutAlgId(blob);
    Bytes wrapped(300, 0xEE);
    ULONG len = static_cast<ULONG>(wrapped.size());
    HANDLE hKey = nullptr;
    const ULONG rv = c.exForm ? SKF_RSAExportSessionKeyEx(container_, SGD_SM4_ECB, &ex,
                                                          wrapped.data(), &len, &hKey)
                              : SKF_RSAExportSessionKey(container_, SGD_SM4_ECB, &blob,
                                                        wrapped.data(), &len, &hKey);
    ASSERT_EQ(rv, SAR_OK);
    // The output is two leading bytes plus a modulus-sized ciphertext, for example 2 + 256 = 258
    // at 2048 bits. Sub skips those two bytes before the host decrypts.
    ASSERT_EQ(len, c.bits / 8 + 2);
    ASSERT_NE(hKey, nullptr);
    // PKCS#1 v1.5 decryption strips the padding and leaves the 16-byte SM4 key.
    const Bytes secret = Crypt(host.get(), false, RSA_PKCS1_PADDING, Sub(wrapped, 2, c.bits / 8));
    ASSERT_EQ(secret.size(), 16u);

    // The handle names the key the card keeps: it enciphers as the
    // unwrapped key does.
    Key16 key{};
    std::copy(secret.begin(), secret.end(), key.begin());
    const Bytes plain = Pattern(32, 3);
    BLOCKCIPHERPARAM ecb{};  // no IV, no padding
    // Thirty-two bytes are two whole SM4 blocks, so ECB without padding encrypts them exactly.
    ASSERT_EQ(SKF_EncryptInit(hKey, ecb), SAR_OK);
    Bytes cipher(64, 0);
    ULONG cipherLen = static_cast<ULONG>(cipher.size());
    ASSERT_EQ(SKF_Encrypt(hKey, const_cast<BYTE*>(plain.data()), 32, cipher.data(), &cipherLen),
              SAR_OK);
    cipher.resize(cipherLen);
    // The host's SM4 encryption under the unwrapped key must equal the card's encryption through
    // hKey.
    EXPECT_EQ(cipher, Sm4(true, key, {}, false, plain));

    EXPECT_EQ(SKF_CloseHandle(hKey), SAR_OK);
    // A second close of the same handle is refused, showing that the first close released it.
    EXPECT_EQ(SKF_CloseHandle(hKey), SAR_INVALIDHANDLEERR);
  }
}

// ---- imports -------------------------------------------------------------------

TEST_F(RsaTest, ImportedPairInPlainSignsAsTheHostKey) {
  for (std::uint32_t bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    const Pkey host = GenerateHostKey(bits);
    ASSERT_TRUE(host);
    // Key spec 1 places the host pair in the signing slot, which is the key Sign uses.
    ASSERT_EQ(SKF_ImportRSAKeyPairEx(container_, 1, PrivateRecordOf(host.get(), bits)), SAR_OK);
    const Bytes message = Pattern(64, 5);
    Bytes digestInfo;
    const Bytes signature = Sign(container_, message, digestInfo);
    ASSERT_EQ(signature.size(), bits / 8);
    EXPECT_TRUE(VerifiesSha256(host.get(), Digest(EVP_sha256(), message), signature));
  }
}

TEST_F(RsaTest, ImportedWrappedPairBecomesTheExchangePair) {
  // A 2048-bit signing pair is made first, because the symmetric key for the import is wrapped
  // under its public half and the card unwraps it with the matching private key.
  RSAPUBLICKEYBLOB signing{};
  ASSERT_EQ(SKF_GenRSAKeyPair(container_, 2048, &signing), SAR_OK);
  const Pkey signingKey = PublicKeyOf(WithoutAlgId(signing));

  // The pair as PKCS#1 DER, SM4-ECB under a fresh key (zero-padded to a
  // block); that key PKCS#1 v1.5-wrapped under the signing key.
  const Pkey pair = GenerateHostKey(1024);
  unsigned char* der = nullptr;
  // With der null, i2d_PrivateKey allocates the buffer. The copy is taken before it is cleared and
  // freed.
  const int derLen = i2d_PrivateKey(pair.get(), &der);
  ASSERT_GT(derLen, 0);
  Bytes plain(der, der + derLen);
  OPENSSL_clear_free(der, static_cast<std::size_t>(derLen));
  // Rounds up to whole SM4 blocks with zero bytes, for example 609 to (609 + 15) / 16 * 16 = 624.
  plain.resize((plain.size() + 15) / 16 * 16, 0);
  Key16 symmetric{};
  RAND_bytes(symmetric.data(), 16);
  Bytes enciphered = Sm4(true, symmetric, {}, false, plain);
  Bytes wrapped = Crypt(signingKey.get(), true, RSA_PKCS1_PADDING,
                        Bytes(symmetric.begin(), symmetric.end()));
  // PKCS#1 v1.5 under a 2048-bit key always yields 256 bytes, matching the 256 in the offset check
  // below.
  ASSERT_EQ(wrapped.size(), 256u);

  StartTrace();
  ASSERT_EQ(SKF_ImportRSAKeyPair(container_, SGD_SM4_ECB, wrapped.data(),
                                 static_cast<ULONG>(wrapped.size()), enciphered.data(),
                                 static_cast<ULONG>(enciphered.size())),
            SAR_OK);
  // The whole import goes to the card as a single command.
  ASSERT_EQ(Sent().size(), 1u);
  // Four zero bytes between the wrapped key and the enciphered length.
  EXPECT_EQ(Sub(Sent()[0], 7 + 4 + 4 + 4 + 256, 4), Bytes(4, 0));

  // Key spec 0 is the exchange slot. The card's raw private operation must equal OpenSSL's raw
  // private operation with the imported pair.
  const Bytes input = RandomBlock(128);
  Bytes output(256);
  ULONG len = static_cast<ULONG>(output.size());
  ASSERT_EQ(SKF_IntRSAPriKeyOperation(container_, 0, const_cast<BYTE*>(input.data()), 128,
                                      output.data(), &len),
            SAR_OK);
  ASSERT_EQ(len, 128u);
  output.resize(len);
  EXPECT_EQ(output, RawPrivate(pair.get(), input));

  // Enciphered under another key, the import is refused.
  Bytes otherWrapped = Crypt(signingKey.get(), true, RSA_PKCS1_PADDING, Bytes(16, 0x42));
  EXPECT_NE(SKF_ImportRSAKeyPair(container_, SGD_SM4_ECB, otherWrapped.data(),
                                 static_cast<ULONG>(otherWrapped.size()), enciphered.data(),
                                 static_cast<ULONG>(enciphered.size())),
            SAR_OK);
}

// ---- refusals ----------------------------------------------------------------------

// A container handle reads its key's length from the card once; a key of
// another length put into the container through another handle is found
// when the remembered length no longer fits.
TEST_F(RsaTest, KeyLengthIsReadOncePerHandleAndAgainAfterAChange) {
  RSAPUBLICKEYBLOB blob{};
  ASSERT_EQ(SKF_GenRSAKeyPair(container_, 1024, &blob), SAR_OK);
  const Bytes input = RandomBlock(128);
  Bytes output(256, 0xEE);
  ULONG len = static_cast<ULONG>(output.size());
  StartTrace();
  // On the first use of this handle, two instructions are sent.
  ASSERT_EQ(SKF_IntRSAPriKeyOperation(container_, 1, const_cast<BYTE*>(input.data()), 128,
                                      output.data(), &len),
            SAR_OK);
  EXPECT_EQ(len, 128u);
  EXPECT_EQ(Instructions(Sent()), (std::vector<std::uint8_t>{0x4A, 0xF3}));
  StartTrace();
  len = static_cast<ULONG>(output.size());
  ASSERT_EQ(SKF_IntRSAPriKeyOperation(container_, 1, const_cast<BYTE*>(input.data()), 128,
                                      output.data(), &len),
            SAR_OK);
  // The second call on the same handle sends only the operation, because the length is already
  // known.
  EXPECT_EQ(Instructions(Sent()), std::vector<std::uint8_t>{0xF3});

  HCONTAINER other = nullptr;
  ASSERT_EQ(SKF_OpenContainer(app_, const_cast<char*>("RSA_1"), &other), SAR_OK);
  containers_.push_back(other);
  // Through the second handle, the same container's signing pair is replaced with a 2048-bit pair,
  // unseen by container_.
  ASSERT_EQ(SKF_GenRSAKeyPair(other, 2048, &blob), SAR_OK);
  StartTrace();
  len = static_cast<ULONG>(output.size());
  ASSERT_EQ(SKF_IntRSAPriKeyOperation(container_, 1, const_cast<BYTE*>(input.data()), 128,
                                      output.data(), &len),
            SAR_OK);
  // A length of 256 from a 128-byte input shows the card used the new 2048-bit key. The sent
  // instructions show the length was read again before the operation was retried.
  EXPECT_EQ(len, 256u);
  const auto sent = Instructions(Sent());
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), 0xF3);
  EXPECT_NE(std::find(sent.begin(), sent.end(), 0x4A), sent.end());
}

TEST_F(RsaTest, ContainerOperationNeedsAnRsaKeyOfThatSlot) {
  // An SM2 container, its key made by a raw command.
  ASSERT_NE(NewContainer("SM2_1"), nullptr);
  HCONTAINER sm2 = containers_.back();
  const Bytes ref4 = ContainerRef4("SM2_1");
  ASSERT_EQ(ref4.size(), 4u);
  // Raw key generation for the SM2 container, addressed by the 4-byte reference read above.
  Bytes gen = {0x80, 0x70, 0x00, 0x00, 0x00, 0x00, 0x08};
  gen.insert(gen.end(), ref4.begin(), ref4.end());
  gen.insert(gen.end(), {0x00, 0x01, 0x00, 0x00, 0x00, 0x40});
  std::uint32_t sw = 0;
  Raw(gen, sw);
  ASSERT_EQ(sw, 0x9000u);

  // An empty container, and an RSA container with a signing pair only.
  HCONTAINER empty = NewContainer("EMPTY_1");
  RSAPUBLICKEYBLOB blob{};
  ASSERT_EQ(SKF_GenRSAKeyPair(container_, 1024, &blob), SAR_OK);

  const Bytes input = RandomBlock(128);
  Bytes output(256, 0xEE);
  // The value 7 is a sentinel. The checks after the loop show that refused calls leave both len
  // and the output untouched.
  ULONG len = 7;
  struct Case {
    const char* name;
    HCONTAINER container;
    ULONG keySpec;
  };
  const Case cases[] = {
      {"sm2", sm2, 1}, {"empty", empty, 1}, {"no_exchange_pair", container_, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartTrace();
    EXPECT_EQ(SKF_IntRSAPriKeyOperation(c.container, c.keySpec, const_cast<BYTE*>(input.data()),
                                        128, output.data(), &len),
              SAR_CONTAINER_ERR);
    // Each case is refused after exactly one instruction, with no operation sent.
    EXPECT_EQ(Instructions(Sent()), std::vector<std::uint8_t>{0x4A});
  }
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(output, Bytes(256, 0xEE));
  // Both logged reasons must occur across the three cases.
  EXPECT_NE(Log().find("COS_GetContainerInfo. contype err"), std::string::npos);
  EXPECT_NE(Log().find("COS_GetContainerInfo. RSA module err"), std::string::npos);
}

TEST_F(RsaTest, PrivateKeyOperationsNeedTheUserPin) {
  RSAPUBLICKEYBLOB blob{};
  ASSERT_EQ(SKF_GenRSAKeyPair(container_, 1024, &blob), SAR_OK);
  // Clearing the application's secure state undoes the PIN verification made in SetUp.
  ClearSecureState("VELK_APP");
  // The data is 51 bytes, the length of a SHA-256 DigestInfo, so the call is refused only for
  // login.
  const Bytes data = Pattern(51, 1);
  Bytes out(256);
  ULONG len = static_cast<ULONG>(out.size());
  EXPECT_EQ(SKF_RSASignData(container_, const_cast<BYTE*>(data.data()), 51, out.data(), &len),
            SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(SKF_IntRSAPriKeyOperation(container_, 1, const_cast<BYTE*>(data.data()), 51, out.data(),
                                      &len),
            SAR_USER_NOT_LOGGED_IN);
  RSAPUBLICKEYBLOBEX ex{};
  EXPECT_EQ(SKF_GenRSAKeyPairEx(container_, 1024, 0, &ex), SAR_USER_NOT_LOGGED_IN);
}

// Each case is refused on its arguments alone: key sizes other than the 1024 and 2048 used
// elsewhere, null pointers, and over-long input. The trace must stay empty for every case.
TEST_F(RsaTest, RefusedArgumentsSendNothing) {
  RSAPUBLICKEYBLOB blob{};
  RSAPUBLICKEYBLOBEX ex{};
  ex.BitLen = 1024;
  RSAPUBLICKEYBLOBEX odd{};
  odd.BitLen = 512;
  RSAPRIVATEKEYBLOBEX pri{};
  pri.BitLen = 4096;
  Bytes data(600, 1);
  Bytes out(300);
  ULONG len = 0;
  HANDLE hKey = nullptr;
  struct Case {
    const char* name;
    std::function<ULONG()> call;
    ULONG result;
  };
  const Case cases[] = {
      {"gen_512", [&] { return SKF_GenRSAKeyPair(container_, 512, &blob); }, SAR_INVALIDPARAMERR},
      {"genex_3072", [&] { return SKF_GenRSAKeyPairEx(container_, 3072, 1, &ex); },
       SAR_INVALIDPARAMERR},
      {"genext_1025", [&] { return SKF_GenExtRSAKey(dev_, 1025, &pri); }, SAR_INVALIDPARAMERR},
      {"gen_null", [&] { return SKF_GenRSAKeyPair(container_, 1024, nullptr); }, SAR_INVALIDPARAMERR},
      {"verify_512",
       [&] { return SKF_RSAVerifyEx(dev_, &odd, data.data(), 20, data.data(), 64); },
       SAR_KEYINFOTYPEERR},
      {"verify_null_key",
       [&] { return SKF_RSAVerify(dev_, nullptr, data.data(), 20, data.data(), 128); },
       SAR_INVALIDPARAMERR},
      {"export_512",
       [&] { return SKF_RSAExportSessionKeyEx(container_, SGD_SM4_ECB, &odd, out.data(), &len, &hKey); },
       SAR_KEYINFOTYPEERR},
      {"export_null_len",
       [&] { return SKF_RSAExportSessionKeyEx(container_, SGD_SM4_ECB, &ex, out.data(), nullptr, &hKey); },
       SAR_INVALIDPARAMERR},
      {"pubop_512",
       [&] { return SKF_ExtRSAPubKeyOperation(dev_, &odd, data.data(), 64, out.data(), &len); },
       SAR_KEYINFOTYPEERR},
      {"priop_4096",
       [&] { return SKF_ExtRSAPriKeyOperation(dev_, &pri, data.data(), 64, out.data(), &len); },
       SAR_KEYINFOTYPEERR},
      {"priop_null_key",
       [&] { return SKF_ExtRSAPriKeyOperation(dev_, nullptr, data.data(), 64, out.data(), &len); },
       SAR_INVALIDPARAMERR},
      {"sign_509",
       [&] { return SKF_RSASignData(container_, data.data(), 509, out.data(), &len); },
       SAR_INDATALENERR},
      {"sign_null_signature",
       [&] { return SKF_RSASignData(container_, data.data(), 20, nullptr, &len); },
       SAR_INVALIDPARAMERR},
      {"int_509",
       [&] { return SKF_IntRSAPriKeyOperation(container_, 1, data.data(), 509, out.data(), &len); },
       SAR_INDATALENERR},
      {"import_null",
       [&] { return SKF_ImportRSAKeyPair(container_, SGD_SM4_ECB, nullptr, 128, data.data(), 16); },
       SAR_INVALIDPARAMERR},
      {"importex_4096", [&] { return SKF_ImportRSAKeyPairEx(container_, 1, pri); },
       SAR_KEYINFOTYPEERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartTrace();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_TRUE(Sent().empty());
  }
  // No refused export may leave a key handle behind.
  EXPECT_EQ(hKey, nullptr);
}

// All thirteen calls return the same code, and each must log its own line naming the null handle.
TEST_F(RsaTest, NullHandlesAreRefusedWithTheirNames) {
  RSAPUBLICKEYBLOB blob{};
  RSAPUBLICKEYBLOBEX ex{};
  RSAPRIVATEKEYBLOBEX pri{};
  Bytes data(64, 1), out(300);
  ULONG len = 0;
  HANDLE hKey = nullptr;
  struct Case {
    const char* line;
    std::function<ULONG()> call;
  };
  const Case cases[] = {
      {"SKF_GenRSAKeyPair. hContainer == NULL", [&] { return SKF_GenRSAKeyPair(nullptr, 1024, &blob); }},
      {"SKF_GenRSAKeyPairEx. hContainer == NULL",
       [&] { return SKF_GenRSAKeyPairEx(nullptr, 1024, 1, &ex); }},
      {"SKF_GenExtRSAKey. hDev == NULL", [&] { return SKF_GenExtRSAKey(nullptr, 1024, &pri); }},
      {"SKF_ImportRSAKeyPair. hContainer == NULL",
       [&] { return SKF_ImportRSAKeyPair(nullptr, SGD_SM4_ECB, data.data(), 16, data.data(), 16); }},
      {"SKF_ImportRSAKeyPairEx. hContainer == NULL",
       [&] { return SKF_ImportRSAKeyPairEx(nullptr, 1, pri); }},
      {"SKF_RSASignData. hContainer == NULL",
       [&] { return SKF_RSASignData(nullptr, data.data(), 20, out.data(), &len); }},
      {"SKF_RSAVerify. hDev == NULL",
       [&] { return SKF_RSAVerify(nullptr, &blob, data.data(), 20, data.data(), 20); }},
      {"SKF_RSAVerifyEx. hDev == NULL",
       [&] { return SKF_RSAVerifyEx(nullptr, &ex, data.data(), 20, data.data(), 20); }},
      {"SKF_RSAExportSessionKey. hContainer == NULL",
       [&] { return SKF_RSAExportSessionKey(nullptr, SGD_SM4_ECB, &blob, out.data(), &len, &hKey); }},
      {"SKF_RSAExportSessionKeyEx. hContainer == NULL",
       [&] { return SKF_RSAExportSessionKeyEx(nullptr, SGD_SM4_ECB, &ex, out.data(), &len, &hKey); }},
      {"SKF_ExtRSAPubKeyOperation. hDev == NULL",
       [&] { return SKF_ExtRSAPubKeyOperation(nullptr, &ex, data.data(), 64, out.data(), &len); }},
      {"SKF_ExtRSAPriKeyOperation. hDev == NULL",
       [&] { return SKF_ExtRSAPriKeyOperation(nullptr, &pri, data.data(), 64, out.data(), &len); }},
      {"SKF_IntRSAPriKeyOperation. hContainer == NULL",
       [&] { return SKF_IntRSAPriKeyOperation(nullptr, 1, data.data(), 64, out.data(), &len); }},
  };
  // The trace starts once for all thirteen cases, and the check after the loop shows that none of
  // them sent anything.
  StartTrace();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.call(), SAR_INVALIDHANDLEERR);
    EXPECT_NE(Log().find(c.line), std::string::npos);
  }
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace skftest
