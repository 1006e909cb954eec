// The digest functions on the software token and the emulated token: every
// mechanism against OpenSSL in one part and in several, the length rules,
// the states, C_DigestKey, and SM3 fed in pieces to the token.
#include "crypto_test_support.h"

namespace {

using namespace halvextest;

Bytes opensslDigest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr), 1);
  out.resize(length);
  return out;
}

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

class Digests : public CryptoTest {
 protected:
  // One part through C_Digest (length query first), or parts of `piece`
  // bytes through C_DigestUpdate and C_DigestFinal.
  Bytes digest(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE m, const Bytes& data, size_t piece) {
    CK_MECHANISM mech{m, nullptr, 0};
    EXPECT_EQ(C_DigestInit(s, &mech), CKR_OK);
    CK_ULONG length = 0;
    Bytes out(64);
    if (piece == 0) {
      EXPECT_EQ(C_Digest(s, const_cast<uint8_t*>(data.data()), data.size(), nullptr, &length),
                CKR_OK);
      EXPECT_EQ(C_Digest(s, const_cast<uint8_t*>(data.data()), data.size(), out.data(), &length),
                CKR_OK);
    } else {
      for (size_t at = 0; at < data.size(); at += piece) {
        const size_t n = std::min(piece, data.size() - at);
        EXPECT_EQ(C_DigestUpdate(s, const_cast<uint8_t*>(data.data() + at), n), CKR_OK);
      }
      length = out.size();
      EXPECT_EQ(C_DigestFinal(s, out.data(), &length), CKR_OK);
    }
    out.resize(length);
    return out;
  }
};

TEST_F(Digests, EveryMechanismMatchesOpenSsl) {
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    const EVP_MD* md;
    CK_SLOT_ID slot;
  };
  const Case cases[] = {
      {CKM_MD5, EVP_md5(), kSoft},       {CKM_SHA_1, EVP_sha1(), kSoft},
      {CKM_SHA256, EVP_sha256(), kSoft}, {CKM_SHA384, EVP_sha384(), kSoft},
      {CKM_SHA512, EVP_sha512(), kSoft}, {CKM_SHA256, EVP_sha256(), kUsb},
      {CKM_SM3, EVP_sm3(), kUsb},
  };
  // Empty, short, one block and more, and longer than the token's piece.
  const size_t sizes[] = {0, 3, 200, 3000};
  const size_t pieces[] = {0, 1, 64, 1500};
  for (const Case& c : cases) {
    const CK_SESSION_HANDLE s = c.slot == kSoft ? soft_ : usb_;
    for (size_t size : sizes) {
      const Bytes data = pattern(size);
      const Bytes expected = opensslDigest(c.md, data);
      for (size_t piece : pieces) {
        if (piece != 0 && size == 0) continue;
        EXPECT_EQ(digest(s, c.mechanism, data, piece), expected)
            << std::hex << c.mechanism << std::dec << " size " << size << " piece " << piece;
      }
    }
  }
}

TEST_F(Digests, InitRules) {
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  // A digest makes nothing: a read-only session digests.
  const CK_SESSION_HANDLE ro = open(kUsb, CKF_SERIAL_SESSION);
  ASSERT_EQ(C_DigestInit(ro, &sha), CKR_OK);
  uint8_t abc[] = {'a', 'b', 'c'};
  Bytes out(32);
  CK_ULONG outLength = out.size();
  ASSERT_EQ(C_Digest(ro, abc, 3, out.data(), &outLength), CKR_OK);
  EXPECT_EQ(out, opensslDigest(EVP_sha256(), Bytes(abc, abc + 3)));
  CK_MECHANISM bad{0x255, nullptr, 0};
  EXPECT_EQ(C_DigestInit(usb_, &bad), CKR_MECHANISM_INVALID);
  ASSERT_EQ(C_DigestInit(usb_, &sha), CKR_OK);  // the slot stayed idle
  EXPECT_EQ(C_DigestInit(usb_, &sha), CKR_OPERATION_ACTIVE);
  // SM3 runs on a card: the software token does not offer it.
  CK_MECHANISM sm3{CKM_SM3, nullptr, 0};
  EXPECT_EQ(C_DigestInit(soft_, &sm3), CKR_MECHANISM_INVALID);
  ASSERT_EQ(C_Logout(soft_), CKR_OK);
  EXPECT_EQ(C_DigestInit(soft_, &sha), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(Digests, LengthsAndStates) {
  CK_MECHANISM md5{CKM_MD5, nullptr, 0};
  uint8_t data[] = {'a', 'b', 'c'};
  Bytes out(64);
  CK_ULONG length = 15;
  // A short buffer gives the needed length and leaves the digest running
  // for the call with room.
  ASSERT_EQ(C_DigestInit(soft_, &md5), CKR_OK);
  EXPECT_EQ(C_Digest(soft_, data, 3, out.data(), &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(C_Digest(soft_, data, 3, out.data(), &length), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), opensslDigest(EVP_md5(), Bytes(data, data + 3)));
  EXPECT_EQ(C_Digest(soft_, data, 3, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
  // C_Digest after an update is refused, and ends the digest as every
  // error does; so is an update or a final after C_Digest asked a length.
  ASSERT_EQ(C_DigestInit(soft_, &md5), CKR_OK);
  ASSERT_EQ(C_DigestUpdate(soft_, data, 3), CKR_OK);
  length = out.size();
  EXPECT_EQ(C_Digest(soft_, data, 3, out.data(), &length), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(C_DigestFinal(soft_, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(C_DigestInit(soft_, &md5), CKR_OK);
  EXPECT_EQ(C_Digest(soft_, data, 3, nullptr, &length), CKR_OK);
  EXPECT_EQ(C_DigestUpdate(soft_, data, 3), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(C_DigestFinal(soft_, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(C_DigestInit(soft_, &md5), CKR_OK);
  EXPECT_EQ(C_Digest(soft_, data, 3, nullptr, &length), CKR_OK);
  EXPECT_EQ(C_DigestFinal(soft_, out.data(), &length), CKR_OPERATION_ACTIVE);
  // A digest in parts answers its length as often as asked.
  ASSERT_EQ(C_DigestInit(soft_, &md5), CKR_OK);
  ASSERT_EQ(C_DigestUpdate(soft_, data, 3), CKR_OK);
  length = 0;
  EXPECT_EQ(C_DigestFinal(soft_, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(C_DigestFinal(soft_, out.data(), &length), CKR_OK);
  out.resize(length);
  EXPECT_EQ(out, opensslDigest(EVP_md5(), Bytes(data, data + 3)));
  EXPECT_EQ(C_DigestFinal(soft_, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Digests, DigestKey) {
  const Bytes keyValue = pattern(24);
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_DES3;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_VALUE, const_cast<uint8_t*>(keyValue.data()), keyValue.size()}};
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(C_CreateObject(usb_, t, 3, &key), CKR_OK);
  // A public key has no value to hash.
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  uint8_t modulus[64] = {0x80}, exponent[] = {3};
  CK_ATTRIBUTE p[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                      {CKA_KEY_TYPE, &rsa, sizeof rsa},
                      {CKA_MODULUS, modulus, sizeof modulus},
                      {CKA_PUBLIC_EXPONENT, exponent, 1}};
  CK_OBJECT_HANDLE valueless = 0;
  ASSERT_EQ(C_CreateObject(usb_, p, 4, &valueless), CKR_OK);

  // The key value then the data, C_Digest still allowed after C_DigestKey.
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(C_DigestInit(usb_, &sha), CKR_OK);
  ASSERT_EQ(C_DigestKey(usb_, key), CKR_OK);
  uint8_t data[] = {1, 2, 3};
  Bytes out(32);
  CK_ULONG length = out.size();
  ASSERT_EQ(C_Digest(usb_, data, 3, out.data(), &length), CKR_OK);
  Bytes joined = keyValue;
  joined.insert(joined.end(), data, data + 3);
  EXPECT_EQ(out, opensslDigest(EVP_sha256(), joined));

  // Nothing to hash: indigestible, and the digest ends.
  ASSERT_EQ(C_DigestInit(usb_, &sha), CKR_OK);
  EXPECT_EQ(C_DigestKey(usb_, valueless), CKR_KEY_INDIGESTIBLE);
  EXPECT_EQ(C_DigestFinal(usb_, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
  CK_MECHANISM sm3{CKM_SM3, nullptr, 0};
  ASSERT_EQ(C_DigestInit(usb_, &sm3), CKR_OK);
  EXPECT_EQ(C_DigestKey(usb_, key), CKR_KEY_INDIGESTIBLE);
  EXPECT_EQ(C_DigestFinal(usb_, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(C_DigestInit(usb_, &sha), CKR_OK);
  EXPECT_EQ(C_DigestKey(usb_, 12345), CKR_KEY_HANDLE_INVALID);
}

// Two sessions hashing SM3 at once: the token has one hash context, the
// second digest runs on the host, and neither spoils the other.
TEST_F(Digests, TwoSessionsHashSm3AtOnce) {
  CK_MECHANISM sm3{CKM_SM3, nullptr, 0};
  const CK_SESSION_HANDLE other = open(kUsb);
  uint8_t a[] = {'a', 'b', 'c'};
  uint8_t b[] = {'x', 'y', 'z', 'z', 'y'};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(C_DigestInit(usb_, &sm3), CKR_OK);
    ASSERT_EQ(C_DigestInit(other, &sm3), CKR_OK);
    ASSERT_EQ(C_DigestUpdate(usb_, a, 2), CKR_OK);
    ASSERT_EQ(C_DigestUpdate(other, b, 3), CKR_OK);
    ASSERT_EQ(C_DigestUpdate(usb_, a + 2, 1), CKR_OK);
    ASSERT_EQ(C_DigestUpdate(other, b + 3, 2), CKR_OK);
    Bytes outA(32), outB(32);
    CK_ULONG length = 32;
    // Either order of finishing.
    const CK_SESSION_HANDLE first = round % 2 == 0 ? other : usb_;
    const CK_SESSION_HANDLE second = first == usb_ ? other : usb_;
    ASSERT_EQ(C_DigestFinal(first, (first == usb_ ? outA : outB).data(), &length), CKR_OK);
    length = 32;
    ASSERT_EQ(C_DigestFinal(second, (second == usb_ ? outA : outB).data(), &length), CKR_OK);
    EXPECT_EQ(outA, opensslDigest(EVP_sm3(), Bytes(a, a + 3)));
    EXPECT_EQ(outB, opensslDigest(EVP_sm3(), Bytes(b, b + 5)));
  }
  EXPECT_EQ(C_CloseSession(other), CKR_OK);
}

TEST_F(Digests, TokenHashHandleClosedWithTheDigest) {
  // Many SM3 digests begun and abandoned or finished in turn: each ends its
  // token hash, so the next ones keep working.
  CK_MECHANISM sm3{CKM_SM3, nullptr, 0};
  uint8_t data[] = {'x'};
  Bytes out(32);
  const CK_SESSION_HANDLE keepsTheLogin = open(kUsb);
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(C_DigestInit(usb_, &sm3), CKR_OK) << i;
    CK_ULONG length = i % 2 == 0 ? 1 : 32;  // every other one ends too short
    const CK_RV rv = C_Digest(usb_, data, 1, out.data(), &length);
    EXPECT_EQ(rv, i % 2 == 0 ? CKR_BUFFER_TOO_SMALL : CKR_OK) << i;
    if (i % 4 == 0) {
      // The short buffer left it running: finished with room.
      length = 32;
      ASSERT_EQ(C_Digest(usb_, data, 1, out.data(), &length), CKR_OK) << i;
    } else if (i % 2 == 0) {
      // Or abandoned: closing the session ends it.
      ASSERT_EQ(C_CloseSession(usb_), CKR_OK);
      usb_ = open(kUsb);
    }
  }
  EXPECT_EQ(out, opensslDigest(EVP_sm3(), Bytes{'x'}));
  EXPECT_EQ(C_CloseSession(keepsTheLogin), CKR_OK);
}

}  // namespace
