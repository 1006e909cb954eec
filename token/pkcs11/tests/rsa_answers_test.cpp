// What the RSA mechanisms answer at the edges of their key sizes, on the
// software token and on the emulated USB token, with keys made here.
#include "crypto_test_support.h"
#include "legacy_ciphers.h"

#include <openssl/bn.h>
#include <openssl/err.h>

#include <map>

namespace {

using namespace halvextest;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

Bn toBn(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }
Bytes toBytes(const BIGNUM* b, size_t width = 0) {
  Bytes out(width != 0 ? width : static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2binpad(b, out.data(), static_cast<int>(out.size()));
  return out;
}

// The numbers of an RSA key of exactly `bits` bits, made from two primes:
// OpenSSL's key generation makes none under 512 bits.
struct RsaNumbers {
  Bytes n, e, d, p, q, dp, dq, qinv;
};

RsaNumbers makeRsa(int bits) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn e(BN_new()), p(BN_new()), q(BN_new()), n(BN_new()), p1(BN_new()), q1(BN_new()),
      phi(BN_new()), d(BN_new()), dp(BN_new()), dq(BN_new()), qinv(BN_new());
  BN_set_word(e.get(), 65537);
  for (;;) {
    BN_generate_prime_ex(p.get(), (bits + 1) / 2, 0, nullptr, nullptr, nullptr);
    BN_generate_prime_ex(q.get(), bits / 2, 0, nullptr, nullptr, nullptr);
    BN_mul(n.get(), p.get(), q.get(), ctx.get());
    if (BN_num_bits(n.get()) != bits || BN_cmp(p.get(), q.get()) == 0) continue;
    BN_sub(p1.get(), p.get(), BN_value_one());
    BN_sub(q1.get(), q.get(), BN_value_one());
    BN_mul(phi.get(), p1.get(), q1.get(), ctx.get());
    if (BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()) == nullptr) {
      ERR_clear_error();  // e shares a factor with phi: other primes
      continue;
    }
    break;
  }
  BN_mod(dp.get(), d.get(), p1.get(), ctx.get());
  BN_mod(dq.get(), d.get(), q1.get(), ctx.get());
  BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get());
  return {toBytes(n.get()), toBytes(e.get()),  toBytes(d.get()),  toBytes(p.get()),
          toBytes(q.get()), toBytes(dp.get()), toBytes(dq.get()), toBytes(qinv.get())};
}

// base^e mod n as k bytes: raw RSA with the public numbers.
Bytes rawPublic(const Bytes& base, const Bytes& e, const Bytes& n) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn r(BN_new());
  BN_mod_exp(r.get(), toBn(base).get(), toBn(e).get(), toBn(n).get(), ctx.get());
  return toBytes(r.get(), n.size());
}

// A PKCS#1 v1.5 block of k bytes around `data`: type 1 (0xFF padding) or
// type 2 (non-zero random padding).
Bytes pkcs1Block(uint8_t type, const Bytes& data, size_t k) {
  Bytes block = {0x00, type};
  while (block.size() < k - data.size() - 1) {
    const uint8_t b = type == 1 ? 0xFF : randomBytes(1)[0];
    if (b != 0) block.push_back(b);
  }
  block.push_back(0x00);
  block.insert(block.end(), data.begin(), data.end());
  return block;
}

class RsaAnswers : public CryptoTest {
 protected:
  // Key objects with every usage, of the given numbers, run in software: a
  // USB token's without a container name; the software token's with one,
  // which its keys need to wrap and unwrap.
  KeyPair importKey(CK_SESSION_HANDLE s, const RsaNumbers& k) {
    const bool named = s == soft_;
    const std::string name = "soft-rsa";
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, priClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    auto value = [](const Bytes& b) { return const_cast<uint8_t*>(b.data()); };
    CK_ATTRIBUTE pub[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                          {CKA_KEY_TYPE, &rsa, sizeof rsa},
                          {CKA_MODULUS, value(k.n), k.n.size()},
                          {CKA_PUBLIC_EXPONENT, value(k.e), k.e.size()},
                          {CKA_ENCRYPT, &yes, 1},
                          {CKA_VERIFY, &yes, 1},
                          {CKA_WRAP, &yes, 1},
                          {VORN_SELF_NAME, const_cast<char*>(name.data()), name.size()}};
    CK_ATTRIBUTE pri[] = {{CKA_CLASS, &priClass, sizeof priClass},
                          {CKA_KEY_TYPE, &rsa, sizeof rsa},
                          {CKA_MODULUS, value(k.n), k.n.size()},
                          {CKA_PUBLIC_EXPONENT, value(k.e), k.e.size()},
                          {CKA_PRIVATE_EXPONENT, value(k.d), k.d.size()},
                          {CKA_PRIME_1, value(k.p), k.p.size()},
                          {CKA_PRIME_2, value(k.q), k.q.size()},
                          {CKA_EXPONENT_1, value(k.dp), k.dp.size()},
                          {CKA_EXPONENT_2, value(k.dq), k.dq.size()},
                          {CKA_COEFFICIENT, value(k.qinv), k.qinv.size()},
                          {CKA_DECRYPT, &yes, 1},
                          {CKA_SIGN, &yes, 1},
                          {CKA_UNWRAP, &yes, 1},
                          {VORN_SELF_NAME, const_cast<char*>(name.data()), name.size()}};
    KeyPair pair;
    EXPECT_EQ(C_CreateObject(s, pub, std::size(pub) - (named ? 0 : 1), &pair.publicKey), CKR_OK);
    EXPECT_EQ(C_CreateObject(s, pri, std::size(pri) - (named ? 0 : 1), &pair.privateKey), CKR_OK);
    return pair;
  }

  CK_OBJECT_HANDLE secretKey(CK_SESSION_HANDLE s, const Bytes& value) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GENERIC_SECRET;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(C_CreateObject(s, t, 3, &h), CKR_OK);
    return h;
  }
};

// A key one bit under a mechanism's least size is refused wherever the
// module checks key sizes, on both tokens; one of the least size is taken.
TEST_F(RsaAnswers, KeySizesCountBits) {
  enum class Check { encryptInit, decryptInit, signInit, verifyInit, wrap, unwrap };
  struct Size {
    int bits;
    CK_MECHANISM_TYPE mechanism;
    std::vector<Check> checks;
  };
  const std::vector<Check> all = {Check::encryptInit, Check::decryptInit, Check::signInit,
                                  Check::verifyInit,  Check::wrap,        Check::unwrap};
  const std::vector<Check> cipher = {Check::encryptInit, Check::decryptInit};
  const std::vector<Check> signature = {Check::signInit, Check::verifyInit};
  const Size sizes[] = {
      {511, CKM_RSA_PKCS, all},         {512, CKM_RSA_PKCS, all},
      {511, CKM_RSA_X_509, cipher},     {512, CKM_RSA_X_509, cipher},
      {623, CKM_SHA384_RSA_PKCS, signature}, {624, CKM_SHA384_RSA_PKCS, signature},
      {751, CKM_SHA512_RSA_PKCS, signature}, {752, CKM_SHA512_RSA_PKCS, signature},
  };
  std::map<int, RsaNumbers> keys;
  for (const Size& size : sizes) keys.try_emplace(size.bits, makeRsa(size.bits));
  // The least sizes of the rows, as the tokens state them.
  const std::map<CK_MECHANISM_TYPE, int> least = {{CKM_RSA_PKCS, 512},
                                                  {CKM_RSA_X_509, 512},
                                                  {CKM_SHA384_RSA_PKCS, 624},
                                                  {CKM_SHA512_RSA_PKCS, 752}};
  for (const CK_SLOT_ID slot : {kSoft, kUsb}) {
    for (const auto& [type, bits] : least) {
      CK_MECHANISM_INFO info{};
      ASSERT_EQ(C_GetMechanismInfo(slot, type, &info), CKR_OK);
      ASSERT_EQ(info.ulMinKeySize, static_cast<CK_ULONG>(bits)) << slot << " " << type;
    }
  }
  // A secret key whose record a 512-bit key's block holds.
  for (const CK_SESSION_HANDLE s : {soft_, usb_}) {
    const CK_OBJECT_HANDLE secret = secretKey(s, Bytes{0x5A});
    for (const Size& size : sizes) {
      const RsaNumbers& numbers = keys.at(size.bits);
      const KeyPair pair = importKey(s, numbers);
      const CK_RV expected =
          size.bits < least.at(size.mechanism) ? CKR_KEY_SIZE_RANGE : CKR_OK;
      for (const Check check : size.checks) {
        // A USB token wraps with container keys only, which its card makes
        // of 1,024 and 2,048 bits.
        if ((check == Check::wrap || check == Check::unwrap) && s == usb_) continue;
        SCOPED_TRACE(testing::Message() << (s == soft_ ? "software token" : "USB token") << ", key of "
                                        << size.bits << " bits, mechanism " << size.mechanism
                                        << ", check " << static_cast<int>(check));
        // A session of its own for each, so that no Init finds another running.
        const CK_SESSION_HANDLE own = open(s == soft_ ? kSoft : kUsb);
        CK_MECHANISM m{size.mechanism, nullptr, 0};
        CK_RV rv = CKR_OK;
        switch (check) {
          case Check::encryptInit: rv = C_EncryptInit(own, &m, pair.publicKey); break;
          case Check::decryptInit: rv = C_DecryptInit(own, &m, pair.privateKey); break;
          case Check::signInit: rv = C_SignInit(own, &m, pair.privateKey); break;
          case Check::verifyInit: rv = C_VerifyInit(own, &m, pair.publicKey); break;
          case Check::wrap: {
            CK_ULONG length = 0;
            rv = C_WrapKey(own, &m, pair.publicKey, secret, nullptr, &length);
            break;
          }
          case Check::unwrap: {
            // A secret key's record sealed here for the key.
            const Bytes record = {2, 0, 0, 0,                               // two attributes
                                  0, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0,       // CKA_CLASS, 4 bytes
                                  0x11, 0, 0, 0, 1, 0, 0, 0, 0x5A};         // CKA_VALUE, 1 byte
            const Bytes wrapped = rawPublic(pkcs1Block(2, record, numbers.n.size()), numbers.e, numbers.n);
            CK_OBJECT_HANDLE h = 0;
            rv = C_UnwrapKey(own, &m, pair.privateKey, const_cast<uint8_t*>(wrapped.data()),
                             wrapped.size(), nullptr, 0, &h);
            break;
          }
        }
        EXPECT_EQ(rv, expected);
        EXPECT_EQ(C_CloseSession(own), CKR_OK);
      }
    }
  }
  // Key generation counts the bits it is asked for.
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_BYTE e[] = {1, 0, 1};
  for (const auto& [slot, bits, expected] :
       {std::tuple{kSoft, CK_ULONG{511}, CKR_KEY_SIZE_RANGE}, std::tuple{kSoft, CK_ULONG{512}, CKR_OK},
        std::tuple{kUsb, CK_ULONG{1023}, CKR_KEY_SIZE_RANGE}}) {
    CK_ULONG b = bits;
    CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &b, sizeof b}, {CKA_PUBLIC_EXPONENT, e, 3}};
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    EXPECT_EQ(C_GenerateKeyPair(slot == kSoft ? soft_ : usb_, &gen, pubT, 2, nullptr, 0, &pub, &pri),
              expected)
        << slot << " " << bits;
  }
}

}  // namespace
