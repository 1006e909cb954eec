// Digests on emulated tokens against OpenSSL: SM3 (also begun with the Z
// value of a public key and an identity), SHA-1 and SHA-256; the length
// query of the final, and a hash whose card context a newer init took over.
#include "host_crypto.h"
#include "token_session.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>

namespace {

using skftest::Bytes;

// Pairs a library algorithm ID with the OpenSSL digest that computes the expected bytes.
struct Algorithm {
  const char* name;
  ULONG algId;
  const EVP_MD* (*md)();
};
const Algorithm kAlgorithms[] = {
    {"sm3", SGD_SM3, &EVP_sm3}, {"sha1", SGD_SHA1, &EVP_sha1}, {"sha256", SGD_SHA256, &EVP_sha256}};

class DigestTest : public skftest::TokenSession {
 protected:
  // Calls SKF_DigestInit on the session device. `key` and `id` are passed through for the SM3 case
  // that starts from Z. The handle goes through Own, and Own's result is returned.
  HANDLE Init(ULONG algId, ECCPUBLICKEYBLOB* key = nullptr, const Bytes& id = {}) {
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_DigestInit(dev_, algId, key, const_cast<BYTE*>(id.data()),
                             static_cast<ULONG>(id.size()), &h),
              SAR_OK);
    return Own(h);
  }
  // `out` starts as 64 bytes of 0xEE and is cut to the length the final reports.
  Bytes Final(HANDLE h) {
    Bytes out(64, 0xEE);
    ULONG len = 0;
    EXPECT_EQ(SKF_DigestFinal(h, out.data(), &len), SAR_OK);
    out.resize(len);
    return out;
  }
  ULONG Update(HANDLE h, const Bytes& data) {
    return SKF_DigestUpdate(h, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()));
  }
};

TEST_F(DigestTest, DigestsEqualOpenSsl) {
  const Bytes data = skftest::Pattern(5000, 0x17);
  for (const Algorithm& a : kAlgorithms) {
    SCOPED_TRACE(a.name);
    const Bytes expected = skftest::Digest(a.md(), data);
    // Updates, then the final.
    HANDLE h = Init(a.algId);
    // 4096 + 0 + 904 = 5000 bytes; the empty update in the middle must not change the hash.
    EXPECT_EQ(Update(h, skftest::Sub(data, 0, 4096)), SAR_OK);
    EXPECT_EQ(Update(h, skftest::Sub(data, 4096, 0)), SAR_OK);
    EXPECT_EQ(Update(h, skftest::Sub(data, 4096, 904)), SAR_OK);
    EXPECT_EQ(Final(h), expected);
    EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
    // One call.
    h = Init(a.algId);
    Bytes out(64);
    ULONG len = 0;
    // 4096 bytes in one SKF_Digest call; RefusalsSendNothing shows that 4097 are refused.
    ASSERT_EQ(SKF_Digest(h, const_cast<BYTE*>(data.data()), 4096, out.data(), &len), SAR_OK);
    out.resize(len);
    EXPECT_EQ(out, skftest::Digest(a.md(), skftest::Sub(data, 0, 4096)));
    EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
  }
}

// The SM2 curve's a, b, generator and a public key k*G, as 32-byte values.
struct Sm2Values {
  Bytes a, b, xG, yG, x, y;
};
// Big-endian, left-padded with zeros to 32 bytes.
Bytes Bn32(const BIGNUM* n) {
  Bytes out(32);
  BN_bn2binpad(n, out.data(), 32);
  return out;
}
// Reads a, b and the generator of OpenSSL's SM2 group, then makes a public key k*G from a random k
// below the group order.
Sm2Values MakeSm2Values() {
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_sm2),
                                                            &EC_GROUP_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> p(BN_new(), &BN_free), a(BN_new(), &BN_free),
      b(BN_new(), &BN_free), x(BN_new(), &BN_free), y(BN_new(), &BN_free), k(BN_new(), &BN_free);
  Sm2Values v;
  EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), ctx.get());
  v.a = Bn32(a.get());
  v.b = Bn32(b.get());
  EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), x.get(),
                                  y.get(), ctx.get());
  v.xG = Bn32(x.get());
  v.yG = Bn32(y.get());
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> q(EC_POINT_new(group.get()), &EC_POINT_free);
  BN_rand_range(k.get(), EC_GROUP_get0_order(group.get()));
  EC_POINT_mul(group.get(), q.get(), k.get(), nullptr, nullptr, ctx.get());
  EC_POINT_get_affine_coordinates(group.get(), q.get(), x.get(), y.get(), ctx.get());
  v.x = Bn32(x.get());
  v.y = Bn32(y.get());
  return v;
}

TEST_F(DigestTest, Sm3WithAPublicKeyStartsWithZ) {
  const Sm2Values v = MakeSm2Values();
  ECCPUBLICKEYBLOB key{};
  key.BitLen = 256;
  // The 32-byte coordinates go into the upper half of each blob field, starting at offset 32.
  std::copy(v.x.begin(), v.x.end(), key.XCoordinate + 32);
  std::copy(v.y.begin(), v.y.end(), key.YCoordinate + 32);
  const Bytes message = skftest::Pattern(100, 0x29);
  for (const Bytes& id : {Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'},
                          Bytes{'A', 'L', 'I', 'C', 'E'}}) {
    SCOPED_TRACE(id.size());
    // Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), ENTL the ID's
    // bit length in two bytes, big-endian.
    const std::size_t bits = id.size() * 8;
    // For the 16-byte ID, 128 bits give 0x00 0x80; for "ALICE", 40 bits give 0x00 0x28.
    Bytes zInput = {static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
    for (const Bytes* part : {&id, &v.a, &v.b, &v.xG, &v.yG, &v.x, &v.y}) {
      zInput = skftest::Cat(zInput, *part);
    }
    const Bytes z = skftest::Digest(EVP_sm3(), zInput);
    const Bytes expected = skftest::Digest(EVP_sm3(), skftest::Cat(z, message));

    StartTrace();
    HANDLE h = Init(SGD_SM3, &key, id);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    // P2 0x01 marks an init that carries the key and ID; the command grows with the ID's length.
    EXPECT_EQ(sent[0][3], 0x01);
    EXPECT_EQ(sent[0].size(), 7 + 72 + id.size());
    EXPECT_EQ(Update(h, message), SAR_OK);
    EXPECT_EQ(Final(h), expected);
  }
  // With another digest the key is not sent.
  StartTrace();
  HANDLE h = Init(SGD_SHA256, &key, Bytes(16, '1'));
  // P2 0x03 with no data: for SHA-256 the key and ID are not sent, and with no update the final is
  // the digest of empty input.
  EXPECT_EQ(Sent().at(0), (Bytes{0x80, 0xB4, 0x00, 0x03, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Final(h), skftest::Digest(EVP_sha256(), {}));
}

TEST_F(DigestTest, FinalWithoutBufferGivesTheLengthAndKeepsTheHashOpen) {
  for (const Algorithm& a : kAlgorithms) {
    SCOPED_TRACE(a.name);
    HANDLE h = Init(a.algId);
    EXPECT_EQ(Update(h, {'a', 'b'}), SAR_OK);
    StartTrace();
    ULONG len = 0;
    ASSERT_EQ(SKF_DigestFinal(h, nullptr, &len), SAR_OK);
    // SHA-1 reports 20 bytes, SM3 and SHA-256 report 32, matching OpenSSL's sizes.
    EXPECT_EQ(len, static_cast<ULONG>(EVP_MD_get_size(a.md())));
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Update(h, {'c'}), SAR_OK);
    EXPECT_EQ(Final(h), skftest::Digest(a.md(), {'a', 'b', 'c'}));
    // Finished: a later update or final is refused without a command.
    StartTrace();
    Bytes out(32);
    // After a final the handle refuses both final and update with SAR_HASHOBJERR, but it can still
    // be closed.
    EXPECT_EQ(SKF_DigestFinal(h, out.data(), &len), SAR_HASHOBJERR);
    EXPECT_EQ(SKF_DigestFinal(h, nullptr, &len), SAR_HASHOBJERR);
    EXPECT_EQ(Update(h, {'d'}), SAR_HASHOBJERR);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
  }
}

TEST_F(DigestTest, ANewerInitTakesTheCardsDigestOver) {
  HANDLE first = Init(SGD_SM3);
  EXPECT_EQ(Update(first, {'o', 'l', 'd'}), SAR_OK);
  // This init takes the card's digest context from `first`.
  HANDLE second = Init(SGD_SHA256);
  StartTrace();
  // `first` is refused without sending anything, because its context was taken over.
  EXPECT_EQ(Update(first, {'x'}), SAR_HASHOBJERR);
  Bytes out(32);
  ULONG len = 0;
  EXPECT_EQ(SKF_DigestFinal(first, out.data(), &len), SAR_HASHOBJERR);
  EXPECT_TRUE(Sent().empty());
  // The newer hash sees only its own data.
  EXPECT_EQ(Update(second, {'n', 'e', 'w'}), SAR_OK);
  EXPECT_EQ(Final(second), skftest::Digest(EVP_sha256(), {'n', 'e', 'w'}));
  EXPECT_EQ(Update(first, {'x'}), SAR_HASHOBJERR);
  EXPECT_EQ(SKF_CloseHandle(first), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(second), SAR_OK);
}

TEST_F(DigestTest, TwoConnectionsToOneTokenShareItsDigest) {
  DEVHANDLE other = nullptr;
  ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(skftest::kReader.c_str()), &other), SAR_OK);
  HANDLE first = Init(SGD_SHA256);
  ASSERT_EQ(Update(first, {'a', 'b', 'c'}), SAR_OK);
  // The other connection's init restarts the card's one context.
  HANDLE second = nullptr;
  ASSERT_EQ(SKF_DigestInit(other, SGD_SHA256, nullptr, nullptr, 0, &second), SAR_OK);
  // Handed to Own like the handles that Init returns.
  Own(second);
  ASSERT_EQ(Update(second, {'x', 'y', 'z'}), SAR_OK);
  Bytes out(32, 0xEE);
  ULONG len = 32;
  // Both the final and the one-shot digest on the displaced handle fail and leave the buffer
  // untouched.
  EXPECT_EQ(SKF_DigestFinal(first, out.data(), &len), SAR_HASHOBJERR);
  EXPECT_EQ(SKF_Digest(first, nullptr, 0, out.data(), &len), SAR_HASHOBJERR);
  EXPECT_EQ(out, Bytes(32, 0xEE));
  EXPECT_EQ(Final(second), skftest::Digest(EVP_sha256(), {'x', 'y', 'z'}));
  // The owned handles, `second` among them, are closed before `other` is disconnected.
  CloseOwned();
  EXPECT_EQ(SKF_DisConnectDev(other), SAR_OK);
}

TEST_F(DigestTest, RefusalsSendNothing) {
  StartTrace();
  HANDLE h = nullptr;
  // Each of these algorithm IDs is refused as unsupported before any command is sent.
  for (ULONG algId : {0u, 3u, 8u, 0x10u}) {
    EXPECT_EQ(SKF_DigestInit(dev_, algId, nullptr, nullptr, 0, &h), SAR_ALG_NOT_SUPPORT) << algId;
  }
  EXPECT_EQ(SKF_DigestInit(dev_, SGD_SM3, nullptr, nullptr, 0, nullptr), SAR_INVALIDPARAMERR);
  ECCPUBLICKEYBLOB key{};
  Bytes id(441, '1');
  // A 441-byte ID is too long, and `h` stays null.
  EXPECT_EQ(SKF_DigestInit(dev_, SGD_SM3, &key, id.data(), 441, &h), SAR_INDATALENERR);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(SKF_DigestInit(nullptr, SGD_SM3, nullptr, nullptr, 0, &h), SAR_INVALIDHANDLEERR);
  EXPECT_TRUE(Sent().empty());

  h = Init(SGD_SHA1);
  StartTrace();
  Bytes data(4097), out(32);
  ULONG len = 0;
  // 4097 bytes is one more than the one-shot test's 4096, and both update and one-shot digest
  // refuse it.
  EXPECT_EQ(SKF_DigestUpdate(h, data.data(), 4097), SAR_INDATALENERR);
  EXPECT_EQ(SKF_Digest(h, data.data(), 4097, out.data(), &len), SAR_INDATALENERR);
  EXPECT_EQ(SKF_Digest(h, data.data(), 16, nullptr, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DigestUpdate(h, nullptr, 16), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DigestFinal(h, out.data(), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(Sent().empty());
  // Closing sends nothing.
  EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
