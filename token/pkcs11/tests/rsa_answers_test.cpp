// What the RSA mechanisms answer at the edges of their inputs and key
// sizes, on the software token and on the emulated USB token: key objects
// that run in software, a container's pair (private key on the card, public
// key in software) and the same container's public key read from the card
// (verification on the card). Inputs are made here with the key's public
// numbers; raw RSA is computed here as the reference.
#include "crypto_test_support.h"
#include "legacy_ciphers.h"

#include <openssl/bn.h>
#include <openssl/err.h>

#include <functional>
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

Bytes minusOne(Bytes n) {
  for (size_t i = n.size(); i-- > 0;) {
    if (n[i]-- != 0) break;
  }
  return n;
}

enum class Op { encrypt, decrypt, unwrap, sign, verify };

// Where a key pair lives and what its public numbers are.
struct Home {
  std::string name;
  CK_SESSION_HANDLE session;
  KeyPair pair;
  Bytes n{}, e{};
  Bytes data{};       // what `signature` signs (CKM_RSA_PKCS)
  Bytes signature{};  // made by the module with the pair's private key
  Bytes wrapped{};    // a secret key wrapped with the pair's public key (CKM_RSA_PKCS)
  bool wraps = true;  // a USB token wraps with container keys only
  size_t k() const { return n.size(); }
};

using Make = std::function<Bytes(const Home&)>;

struct Row {
  Op op;
  CK_MECHANISM_TYPE mechanism;
  const char* condition;
  Make input;  // verification: the signature
  CK_RV expected;
  Make output = nullptr;  // the result expected, where it is checked
  Make data = nullptr;    // verification: the data, else the home's
};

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

  // The home's signature of its data and a wrapped secret key, made by the
  // module (the valid inputs of verification and unwrapping).
  void prepare(Home& h) {
    h.n = attribute(h.session, h.pair.publicKey, CKA_MODULUS);
    h.e = attribute(h.session, h.pair.publicKey, CKA_PUBLIC_EXPONENT);
    h.data = randomBytes(20);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    h.signature.assign(h.k(), 0);
    CK_ULONG length = h.signature.size();
    ASSERT_EQ(C_SignInit(h.session, &pkcs, h.pair.privateKey), CKR_OK);
    ASSERT_EQ(C_Sign(h.session, h.data.data(), h.data.size(), h.signature.data(), &length), CKR_OK);
    if (!h.wraps) return;
    const CK_OBJECT_HANDLE secret = secretKey(h.session, randomBytes(16));
    h.wrapped.assign(h.k(), 0);
    length = h.wrapped.size();
    ASSERT_EQ(C_WrapKey(h.session, &pkcs, h.pair.publicKey, secret, h.wrapped.data(), &length),
              CKR_OK);
    ASSERT_EQ(length, h.k());
  }

  // Runs the row's function once (Init and the one-part call) and hands
  // back the result; every answer but CKR_OK ends the operation.
  CK_RV run(const Home& h, const Row& r, Bytes* out) {
    CK_MECHANISM m{r.mechanism, nullptr, 0};
    Bytes in = r.input(h);
    out->assign(512, 0);
    CK_ULONG length = out->size();
    CK_RV rv = CKR_OK;
    switch (r.op) {
      case Op::encrypt:
        if ((rv = C_EncryptInit(h.session, &m, h.pair.publicKey)) != CKR_OK) return rv;
        rv = C_Encrypt(h.session, in.data(), in.size(), out->data(), &length);
        break;
      case Op::decrypt:
        if ((rv = C_DecryptInit(h.session, &m, h.pair.privateKey)) != CKR_OK) return rv;
        rv = C_Decrypt(h.session, in.data(), in.size(), out->data(), &length);
        break;
      case Op::unwrap: {
        CK_OBJECT_HANDLE key = 0;
        rv = C_UnwrapKey(h.session, &m, h.pair.privateKey, in.data(), in.size(), nullptr, 0, &key);
        length = 0;
        break;
      }
      case Op::sign:
        if ((rv = C_SignInit(h.session, &m, h.pair.privateKey)) != CKR_OK) return rv;
        rv = C_Sign(h.session, in.data(), in.size(), out->data(), &length);
        break;
      case Op::verify: {
        Bytes data = r.data ? r.data(h) : h.data;
        if ((rv = C_VerifyInit(h.session, &m, h.pair.publicKey)) != CKR_OK) return rv;
        rv = C_Verify(h.session, data.data(), data.size(), in.data(), in.size());
        length = 0;
        break;
      }
    }
    out->resize(rv == CKR_OK ? length : 0);
    return rv;
  }
};

TEST_F(RsaAnswers, InputRangesPerMechanismAndToken) {
  const RsaNumbers key = makeRsa(1024);
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BYTE e[] = {1, 0, 1};
  CK_BBOOL yes = CK_TRUE;
  const std::string container = "rsa-answers";
  CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                         {CKA_PUBLIC_EXPONENT, e, 3},
                         {CKA_LABEL, const_cast<char*>(container.data()), container.size()},
                         {CKA_ENCRYPT, &yes, 1},
                         {CKA_VERIFY, &yes, 1},
                         {CKA_WRAP, &yes, 1}};
  CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &yes, 1},
                         {CKA_LABEL, const_cast<char*>(container.data()), container.size()},
                         {CKA_SIGN, &yes, 1},
                         {CKA_DECRYPT, &yes, 1},
                         {CKA_UNWRAP, &yes, 1}};
  KeyPair onCard;
  ASSERT_EQ(C_GenerateKeyPair(usb_, &gen, pubT, std::size(pubT), priT, std::size(priT),
                              &onCard.publicKey, &onCard.privateKey),
            CKR_OK);
  // The same container's public key without its numbers: read from the
  // card, and verifying there.
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  const std::vector<CK_ATTRIBUTE> named = {
      {CKA_CLASS, &pubClass, sizeof pubClass},
      {CKA_KEY_TYPE, &rsa, sizeof rsa},
      {VORN_SELF_NAME, const_cast<char*>(container.data()), container.size()},
      {CKA_ENCRYPT, &yes, 1},
      {CKA_VERIFY, &yes, 1},
      {CKA_WRAP, &yes, 1}};
  // C_CreateObject wants the numbers of an RSA key: put into the list.
  const KeyPair cardPublic{onCard.privateKey, insertObject(usb_, named)};

  std::vector<Home> homes = {
      {"software token", soft_, importKey(soft_, key)},
      {"USB token, key objects", usb_, importKey(usb_, key), {}, {}, {}, {}, {}, false},
      {"USB token, container", usb_, onCard},
  };
  for (Home& h : homes) {
    SCOPED_TRACE(h.name);
    ASSERT_NO_FATAL_FAILURE(prepare(h));
  }
  // The container's pair again, its public key read from the card.
  Home fromCard = homes.back();
  fromCard.name = "USB token, container, public key from the card";
  fromCard.pair = cardPublic;
  homes.push_back(fromCard);

  const Make modulus = [](const Home& h) { return h.n; };
  const Make allOnes = [](const Home& h) { return Bytes(h.k(), 0xFF); };
  const Make shortByOne = [](const Home& h) { return randomBytes(h.k() - 1); };
  const Make longByOne = [](const Home& h) {
    Bytes b = minusOne(h.n);
    b.insert(b.begin(), 0x00);
    return b;
  };
  const Bytes message = randomBytes(40);
  const Bytes twenty = randomBytes(20);
  const Make padded = [&](const Home& h) {
    Bytes b(h.k() - twenty.size(), 0);
    b.insert(b.end(), twenty.begin(), twenty.end());
    return b;
  };
  const Make belowModulus = [](const Home& h) { return minusOne(h.n); };
  const Make sealed = [&](const Home& h) {
    return rawPublic(pkcs1Block(2, message, h.k()), h.e, h.n);
  };
  // A block of type 1 where decryption expects type 2.
  const Make wrongBlock = [&](const Home& h) {
    return rawPublic(pkcs1Block(1, message, h.k()), h.e, h.n);
  };

  const Row rows[] = {
      // C_Encrypt, raw: up to k bytes taken as a number below the modulus.
      {Op::encrypt, CKM_RSA_X_509, "shorter than the modulus: zeros in front", [&](const Home&) { return twenty; },
       CKR_OK, [&](const Home& h) { return rawPublic(padded(h), h.e, h.n); }},
      {Op::encrypt, CKM_RSA_X_509, "k bytes below the modulus", belowModulus, CKR_OK,
       [](const Home& h) { return rawPublic(minusOne(h.n), h.e, h.n); }},
      {Op::encrypt, CKM_RSA_X_509, "the modulus itself", modulus, CKR_DATA_INVALID},
      {Op::encrypt, CKM_RSA_X_509, "k bytes above the modulus", allOnes, CKR_DATA_INVALID},
      {Op::encrypt, CKM_RSA_X_509, "k + 1 bytes", longByOne, CKR_DATA_LEN_RANGE},
      {Op::encrypt, CKM_RSA_PKCS, "k - 11 bytes", [](const Home& h) { return randomBytes(h.k() - 11); },
       CKR_OK},
      {Op::encrypt, CKM_RSA_PKCS, "k - 10 bytes", [](const Home& h) { return randomBytes(h.k() - 10); },
       CKR_DATA_LEN_RANGE},
      // C_Decrypt: k bytes of ciphertext below the modulus; a block that opens.
      {Op::decrypt, CKM_RSA_PKCS, "a sealed block", sealed, CKR_OK,
       [&](const Home&) { return message; }},
      {Op::decrypt, CKM_RSA_PKCS, "a block of type 1", wrongBlock, CKR_ENCRYPTED_DATA_INVALID},
      {Op::decrypt, CKM_RSA_PKCS, "the modulus itself", modulus, CKR_ENCRYPTED_DATA_INVALID},
      {Op::decrypt, CKM_RSA_PKCS, "k - 1 bytes", shortByOne, CKR_ENCRYPTED_DATA_LEN_RANGE},
      {Op::decrypt, CKM_RSA_PKCS, "k + 1 bytes", longByOne, CKR_ENCRYPTED_DATA_LEN_RANGE},
      {Op::decrypt, CKM_RSA_X_509, "k bytes below the modulus",
       [](const Home& h) { return rawPublic(minusOne(h.n), h.e, h.n); }, CKR_OK, belowModulus},
      {Op::decrypt, CKM_RSA_X_509, "the modulus itself", modulus, CKR_ENCRYPTED_DATA_INVALID},
      {Op::decrypt, CKM_RSA_X_509, "k bytes above the modulus", allOnes, CKR_ENCRYPTED_DATA_INVALID},
      {Op::decrypt, CKM_RSA_X_509, "k - 1 bytes", shortByOne, CKR_ENCRYPTED_DATA_LEN_RANGE},
      {Op::decrypt, CKM_RSA_X_509, "k + 1 bytes", longByOne, CKR_ENCRYPTED_DATA_LEN_RANGE},
      // C_UnwrapKey answers with its own codes; raw RSA does not unwrap.
      {Op::unwrap, CKM_RSA_PKCS, "a wrapped key", [](const Home& h) { return h.wrapped; }, CKR_OK},
      {Op::unwrap, CKM_RSA_PKCS, "a block of type 1", wrongBlock, CKR_WRAPPED_KEY_INVALID},
      {Op::unwrap, CKM_RSA_PKCS, "the modulus itself", modulus, CKR_WRAPPED_KEY_INVALID},
      {Op::unwrap, CKM_RSA_PKCS, "k - 1 bytes", shortByOne, CKR_WRAPPED_KEY_LEN_RANGE},
      {Op::unwrap, CKM_RSA_PKCS, "k + 1 bytes", longByOne, CKR_WRAPPED_KEY_LEN_RANGE},
      {Op::unwrap, CKM_RSA_X_509, "raw RSA", [](const Home& h) { return h.wrapped; },
       CKR_MECHANISM_INVALID},
      // C_Sign and C_Verify: data of at most k - 11 bytes; a signature of k.
      {Op::sign, CKM_RSA_PKCS, "k - 11 bytes", [](const Home& h) { return randomBytes(h.k() - 11); },
       CKR_OK},
      {Op::sign, CKM_RSA_PKCS, "k - 10 bytes", [](const Home& h) { return randomBytes(h.k() - 10); },
       CKR_DATA_LEN_RANGE},
      {Op::verify, CKM_RSA_PKCS, "the module's signature", [](const Home& h) { return h.signature; },
       CKR_OK},
      {Op::verify, CKM_RSA_PKCS, "one bit changed",
       [](const Home& h) {
         Bytes s = h.signature;
         s[h.k() / 2] ^= 0x10;
         return s;
       },
       CKR_SIGNATURE_INVALID},
      {Op::verify, CKM_RSA_PKCS, "the modulus as signature", modulus, CKR_SIGNATURE_INVALID},
      {Op::verify, CKM_RSA_PKCS, "k bytes above the modulus", allOnes, CKR_SIGNATURE_INVALID},
      {Op::verify, CKM_RSA_PKCS, "a signature of k - 1 bytes", shortByOne, CKR_SIGNATURE_LEN_RANGE},
      {Op::verify, CKM_RSA_PKCS, "a signature of k + 1 bytes", longByOne, CKR_SIGNATURE_LEN_RANGE},
      {Op::verify, CKM_RSA_PKCS, "data of k - 10 bytes", [](const Home& h) { return h.signature; },
       CKR_DATA_LEN_RANGE, nullptr, [](const Home& h) { return randomBytes(h.k() - 10); }},
  };
  for (const Home& h : homes) {
    for (const Row& r : rows) {
      if (r.op == Op::unwrap && !h.wraps) continue;
      SCOPED_TRACE(testing::Message() << h.name << ": " << r.condition << ", mechanism " << r.mechanism
                                      << ", operation " << static_cast<int>(r.op));
      Bytes out;
      EXPECT_EQ(run(h, r, &out), r.expected);
      if (r.output) {
        EXPECT_EQ(out, r.output(h));
      }
    }
  }
}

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
