// The operation-state string: its layout (the 132-byte SHA-256 digest
// state), saving and restoring digests and signatures, the sessions a
// string fits, and forged strings refused with the session unchanged.
#include "crypto_test_support.h"
#include "sessions.h"

namespace {

using namespace halvextest;

Bytes hash(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

void putWord(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

class OperationState : public CryptoTest {
 protected:
  Bytes save(CK_SESSION_HANDLE s) {
    CK_ULONG length = 0;
    EXPECT_EQ(C_GetOperationState(s, nullptr, &length), CKR_OK);
    Bytes out(length);
    EXPECT_EQ(C_GetOperationState(s, out.data(), &length), CKR_OK);
    return out;
  }
  CK_RV restore(CK_SESSION_HANDLE s, Bytes state) {
    return C_SetOperationState(s, state.data(), state.size(), 0, 0);
  }
  // Puts an operation of a kind into a session as its Init would.
  void fakeOperation(CK_SESSION_HANDLE s, halvex::Operation halvex::SESSION_CTX::*slot,
                     uint32_t state, CK_MECHANISM_TYPE m, halvex::OperationKind kind) {
    halvex::SessionRef ref;
    ASSERT_EQ(halvex::lookupSession(s, &ref), CKR_OK);
    halvex::Operation& op = ref.session->context.*slot;
    ASSERT_EQ(halvex::CII_MallocCtx(m, &op.context, 0, kind), CKR_OK);
    op.state = state;
    op.mechanism = m;
  }
  void update(CK_SESSION_HANDLE s, const char* text) {
    ASSERT_EQ(C_DigestUpdate(s, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(text)), strlen(text)),
              CKR_OK);
  }
  Bytes final(CK_SESSION_HANDLE s) {
    Bytes out(64);
    CK_ULONG length = out.size();
    EXPECT_EQ(C_DigestFinal(s, out.data(), &length), CKR_OK);
    out.resize(length);
    return out;
  }
};

TEST_F(OperationState, Sha256DigestLayout) {
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(C_DigestInit(usb_, &sha), CKR_OK);
  update(usb_, "abc");
  CK_ULONG length = 0;
  ASSERT_EQ(C_GetOperationState(usb_, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 132u);
  Bytes small(10);
  length = small.size();
  EXPECT_EQ(C_GetOperationState(usb_, small.data(), &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 132u);

  // Header: slot 2, a read-write user session; the digest record: state 6,
  // the mechanism, the SHA-256 state after "abc", the mechanism again.
  Bytes expected;
  putWord(expected, 2);
  putWord(expected, CKS_RW_USER_FUNCTIONS);
  putWord(expected, 6);
  putWord(expected, CKM_SHA256);
  for (uint32_t h : {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au, 0x510e527fu,
                     0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u}) {
    putWord(expected, h);
  }
  putWord(expected, 24);  // bits, low word
  putWord(expected, 0);   // high word
  expected.insert(expected.end(), {'a', 'b', 'c'});
  expected.insert(expected.end(), 61, 0);
  putWord(expected, 3);   // pending bytes
  putWord(expected, 32);  // digest length
  putWord(expected, CKM_SHA256);
  EXPECT_EQ(save(usb_), expected);
}

TEST_F(OperationState, DigestsContinueFromTheSavedPoint) {
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    const EVP_MD* md;
  };
  const Case cases[] = {{CKM_MD5, EVP_md5()},       {CKM_SHA_1, EVP_sha1()},
                        {CKM_SHA256, EVP_sha256()}, {CKM_SHA384, EVP_sha384()},
                        {CKM_SHA512, EVP_sha512()}};
  const std::string first(150, 'p'), detour = "detour", second = "and the rest";
  for (const Case& c : cases) {
    CK_MECHANISM m{c.mechanism, nullptr, 0};
    ASSERT_EQ(C_DigestInit(soft_, &m), CKR_OK);
    update(soft_, first.c_str());
    const Bytes saved = save(soft_);
    update(soft_, detour.c_str());
    ASSERT_EQ(restore(soft_, saved), CKR_OK) << c.mechanism;
    update(soft_, second.c_str());
    const std::string all = first + second;
    EXPECT_EQ(final(soft_), hash(c.md, Bytes(all.begin(), all.end()))) << c.mechanism;
  }
}

TEST_F(OperationState, WhichSessionsAStringFits) {
  const CK_SESSION_HANDLE none = open(kUsb);
  CK_ULONG length = 0;
  EXPECT_EQ(C_GetOperationState(none, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);

  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(C_DigestInit(usb_, &sha), CKR_OK);
  const Bytes saved = save(usb_);
  // Another slot, and a session without a digest.
  ASSERT_EQ(C_DigestInit(soft_, &sha), CKR_OK);
  EXPECT_EQ(restore(soft_, saved), CKR_SAVED_STATE_INVALID);
  EXPECT_NE(errorLog().find("------>not the same token"), std::string::npos);
  EXPECT_EQ(restore(none, saved), CKR_SAVED_STATE_INVALID);
  // A string saved in a public session does not fit after the login.
  const CK_SESSION_HANDLE later = open(kSoft);
  ASSERT_EQ(C_Logout(soft_), CKR_OK);
  fakeOperation(later, &halvex::SESSION_CTX::digest, 5, CKM_SHA256, halvex::kOpDigest);
  halvex::SessionRef ref;
  ASSERT_EQ(halvex::lookupSession(later, &ref), CKR_OK);
  ref.session->context.digest.context->as<halvex::DigestContext>()->hash.init(halvex::HashAlg::sha256);
  const Bytes publicState = save(later);
  ASSERT_EQ(C_Login(soft_, CKU_USER, utf8("1234"), 4), CKR_OK);
  EXPECT_EQ(restore(later, publicState), CKR_SAVED_STATE_INVALID);
  EXPECT_NE(errorLog().find("------>not the same session state"), std::string::npos);
}

TEST_F(OperationState, TokenCipherSearchAndUnsaveableStates) {
  // A cipher that runs on the token saves as its header and 12 bytes.
  fakeOperation(usb_, &halvex::SESSION_CTX::encrypt, 1, CKM_SM4_CBC, halvex::kOpEncrypt);
  EXPECT_EQ(save(usb_).size(), 20u);
  // A search record comes first and is the one restored.
  ASSERT_EQ(C_FindObjectsInit(usb_, nullptr, 0), CKR_OK);
  const Bytes both = save(usb_);
  EXPECT_EQ(both.size(), 8u + 16u + 12u);
  EXPECT_EQ(restore(open(kUsb), both), CKR_OK);  // the search only; no encryption needed
  // An encryption record needs an encryption under way.
  Bytes encryptionOnly(both.begin(), both.begin() + 8);
  encryptionOnly.insert(encryptionOnly.end(), both.begin() + 24, both.end());
  EXPECT_EQ(restore(open(kUsb), encryptionOnly), CKR_SAVED_STATE_INVALID);
  EXPECT_EQ(restore(usb_, encryptionOnly), CKR_OK);

  // SM2 signatures cannot be saved; software RSA signatures would carry
  // the private key.
  const KeyPair sm2 = containerPair("state-sm2", 0);
  CK_MECHANISM sm3{CKM_SM3_ECSM2, nullptr, 0};
  const CK_SESSION_HANDLE s = open(kUsb);
  ASSERT_EQ(C_SignInit(s, &sm3, sm2.privateKey), CKR_OK);
  CK_ULONG length = 0;
  EXPECT_EQ(C_GetOperationState(s, nullptr, &length), CKR_GENERAL_ERROR);
  EXPECT_NE(errorLog().find("------>CII_EncodeCtx signctx"), std::string::npos);
  halvex::RsaPublicKey pub;
  halvex::RsaPrivateKey priv;
  ASSERT_EQ(halvex::SoftToken_GenRSAKeyPair(&pub, 1024, {}, &priv), CKR_OK);
  const KeyPair soft = importRsa(soft_, priv);
  CK_MECHANISM sha{CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_SignInit(soft_, &sha, soft.privateKey), CKR_OK);
  EXPECT_EQ(C_GetOperationState(soft_, nullptr, &length), CKR_STATE_UNSAVEABLE);
  // Verification with the public key saves.
  ASSERT_EQ(C_SignFinal(soft_, nullptr, &length), CKR_OK);
  const CK_SESSION_HANDLE v = open(kSoft);
  ASSERT_EQ(C_VerifyInit(v, &sha, soft.publicKey), CKR_OK);
  EXPECT_EQ(save(v).size(), 8u + 696u + 516u + 112u);
}

// An RSA cipher takes its input in one part, so it is never past its
// start: a string that says it is is refused, and the operation runs on.
// A container's pair: its public key enciphers in software, its private
// key deciphers on the card (one of software RSA would carry the key and
// is not saved at all).
TEST_F(OperationState, AnRsaCipherPastItsStartIsRefused) {
  const KeyPair container = containerPair("state-cipher", 1024, false);
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  uint8_t data[20] = {1, 2, 3};
  // The block the container's pair enciphers, for its decryption.
  Bytes block(128);
  CK_ULONG blockLength = block.size();
  ASSERT_EQ(C_EncryptInit(usb_, &pkcs, container.publicKey), CKR_OK);
  ASSERT_EQ(C_Encrypt(usb_, data, sizeof data, block.data(), &blockLength), CKR_OK);
  const struct {
    const char* what;
    CK_SESSION_HANDLE session;
    bool encrypt;
    CK_OBJECT_HANDLE key;
    uint32_t update;
  } ciphers[] = {
      {"encryption", open(kUsb), true, container.publicKey, halvex::kEncryptUpdate},
      {"decryption", open(kUsb), false, container.privateKey, halvex::kDecryptUpdate},
  };
  for (const auto& c : ciphers) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.encrypt ? C_EncryptInit(c.session, &pkcs, c.key) : C_DecryptInit(c.session, &pkcs, c.key),
              CKR_OK);
    Bytes forged = save(c.session);
    ASSERT_GE(forged.size(), 12u);
    forged[8] = static_cast<uint8_t>(c.update);  // the record's state word
    EXPECT_EQ(restore(c.session, forged), CKR_SAVED_STATE_INVALID);
    Bytes out(128);
    CK_ULONG length = out.size();
    if (c.encrypt) {
      EXPECT_EQ(C_Encrypt(c.session, data, sizeof data, out.data(), &length), CKR_OK);
      EXPECT_EQ(length, 128u);
    } else {
      EXPECT_EQ(C_Decrypt(c.session, block.data(), blockLength, out.data(), &length), CKR_OK);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + length), Bytes(data, data + sizeof data));
    }
  }
}

TEST_F(OperationState, SearchTemplateFollowsTheRecord) {
  // A search saved without a template, restored into a search with one:
  // the template goes, the search finds what the saved one would, and the
  // session saves the same string again.
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE data[] = {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_TOKEN, &no, 1}};
  CK_OBJECT_HANDLE object = 0;
  ASSERT_EQ(C_CreateObject(soft_, data, 2, &object), CKR_OK);
  const CK_SESSION_HANDLE plain = open(kSoft);
  ASSERT_EQ(C_FindObjectsInit(plain, nullptr, 0), CKR_OK);
  const Bytes withoutTemplate = save(plain);
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE certificates[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass}};
  ASSERT_EQ(C_FindObjectsInit(soft_, certificates, 1), CKR_OK);
  ASSERT_EQ(restore(soft_, withoutTemplate), CKR_OK);
  EXPECT_EQ(save(soft_), withoutTemplate);
  std::vector<CK_OBJECT_HANDLE> found(16);
  CK_ULONG count = 0;
  ASSERT_EQ(C_FindObjects(soft_, found.data(), found.size(), &count), CKR_OK);
  found.resize(count);
  EXPECT_NE(std::find(found.begin(), found.end(), object), found.end());
}

TEST_F(OperationState, ContainerSignatureSavesAndForgeriesAreRefused) {
  const KeyPair rsa = containerPair("state-rsa", 1024);
  CK_MECHANISM sha{CKM_SHA1_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_SignInit(usb_, &sha, rsa.privateKey), CKR_OK);
  uint8_t part[] = "first part ";
  ASSERT_EQ(C_SignUpdate(usb_, part, 11), CKR_OK);
  const Bytes saved = save(usb_);
  ASSERT_EQ(saved.size(), 8u + 700u + 1412u + 96u);
  const size_t record = 8;
  const size_t hashAt = record + 12 + 32 + 1412 + 132;
  struct Forgery {
    const char* what;
    size_t offset;
    uint8_t value;
  };
  const Forgery forgeries[] = {
      {"state of another kind", record, 5},
      {"another mechanism", record + 4, 0x40},
      {"another key class", record + 8, 2},
      {"another container name", record + 12, 'X'},
      {"another modulus", record + 44 + 4 + 100, 0x55},
      {"reserved bytes", record + 44 + 1412 + 3, 1},
      {"pending count out of the block", hashAt + 4 * 23, 70},
      {"pending count unlike the length", hashAt + 4 * 23, 3},
      {"collected length", hashAt + 96 + 512, 1},
      {"closing mechanism", hashAt + 96 + 516, 0x41},
      {"device reference", hashAt + 96 + 520, 7},
  };
  for (const Forgery& f : forgeries) {
    Bytes forged = saved;
    forged[f.offset] = f.value;
    EXPECT_EQ(restore(usb_, forged), CKR_SAVED_STATE_INVALID) << f.what;
  }
  Bytes truncated(saved.begin(), saved.end() - 1);
  EXPECT_EQ(restore(usb_, truncated), CKR_SAVED_STATE_INVALID);
  EXPECT_EQ(restore(usb_, Bytes(saved.begin(), saved.begin() + 11)), CKR_SAVED_STATE_INVALID);

  // After all the refusals the signature is unchanged: the detour is
  // dropped by the restore and the result verifies in OpenSSL.
  uint8_t detour[] = "detour";
  ASSERT_EQ(C_SignUpdate(usb_, detour, 6), CKR_OK);
  ASSERT_EQ(restore(usb_, saved), CKR_OK);
  uint8_t rest[] = "second part";
  ASSERT_EQ(C_SignUpdate(usb_, rest, 11), CKR_OK);
  Bytes signature(128);
  CK_ULONG length = signature.size();
  ASSERT_EQ(C_SignFinal(usb_, signature.data(), &length), CKR_OK);
  ASSERT_EQ(C_VerifyInit(usb_, &sha, rsa.publicKey), CKR_OK);
  uint8_t all[] = "first part second part";
  EXPECT_EQ(C_Verify(usb_, all, 22, signature.data(), length), CKR_OK);
}

}  // namespace
