// Key generation and SSL 3.0 derivation through the module: secret keys by
// mechanism, key pairs in containers, by the token and in software (the
// public keys checked in OpenSSL), the login and session rules, and the
// derivations against a computation written out here.
#include "key_test_support.h"
#include "key_conversion.h"
#include "key_derivation.h"
#include "mechanism_params.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

namespace {

using namespace halvextest;
using halvex::ssl3KeyBlock;
using halvex::ssl3MasterSecret;

// The fixture adds nothing to KeyTest; the tests below use its sessions usb_ and soft_, its open()
// for further sessions and its attribute() and number() readers.
class KeyGeneration : public KeyTest {};

// Every key-generation call here passes no parameter and a length of 0, the defaults; the
// derivations pass a params struct with its sizeof.
CK_MECHANISM mech(CK_MECHANISM_TYPE type, void* param = nullptr, CK_ULONG length = 0) {
  return CK_MECHANISM{type, param, length};
}

TEST_F(KeyGeneration, SecretKeysByMechanism) {
  struct Row {
    CK_MECHANISM_TYPE mechanism;
    // Because 0 means absent, no row can put an explicit key type of 0 or a length of 0 in the
    // template; the explicit zero length is tried after the loop.
    CK_KEY_TYPE templateType;  // 0: none in the template
    CK_ULONG valueLen;         // 0: none in the template
    CK_RV expected;
    CK_KEY_TYPE keyType;
    size_t length;
  };
  // Each row is one C_GenerateKey call. The first RC4 row puts CKA_VALUE_LEN 7 in the template and
  // expects a 7-byte CKK_RC4 key. The RC4 row with length 0 sends an empty template, so the
  // missing length gives CKR_ATTRIBUTE_TYPE_INVALID, while an explicit 0 gives
  // CKR_ATTRIBUTE_VALUE_INVALID.
  const Row rows[] = {
      {CKM_DES3_KEY_GEN, 0, 0, CKR_OK, CKK_DES3, 24},
      {CKM_DES_KEY_GEN, 0, 0, CKR_OK, CKK_DES, 8},
      {CKM_DES2_KEY_GEN, 0, 0, CKR_OK, CKK_DES2, 16},
      {CKM_RC4_KEY_GEN, 0, 7, CKR_OK, CKK_RC4, 7},
      {CKM_RC2_KEY_GEN, 0, 0, CKR_ATTRIBUTE_TYPE_INVALID, 0, 0},
      {CKM_GENERIC_SECRET_KEY_GEN, 0, 0, CKR_ATTRIBUTE_TYPE_INVALID, 0, 0},
      {CKM_GENERIC_SECRET_KEY_GEN, CKK_DES, 16, CKR_TEMPLATE_INCONSISTENT, 0, 0},
      {CKM_GENERIC_SECRET_KEY_GEN, 0, 0x101, CKR_ATTRIBUTE_VALUE_INVALID, 0, 0},
      {CKM_RC4_KEY_GEN, 0, 0x0, CKR_ATTRIBUTE_TYPE_INVALID, 0, 0},
      {CKM_AES_KEY_GEN, 0, 0, CKR_OK, CKK_AES, 16},  // the type from the mechanism
      {CKM_AES_KEY_GEN, CKK_AES, 0, CKR_OK, CKK_AES, 16},
      {CKM_AES_KEY_GEN, CKK_AES, 32, CKR_OK, CKK_AES, 32},
      {CKM_SM4_KEY_GEN, 0, 0, CKR_OK, 0x80000401, 16},
      {CKM_SSL3_PRE_MASTER_KEY_GEN, 0, 0, CKR_OK, CKK_GENERIC_SECRET, 48},
      {0x330 /* RC5 */, 0, 16, CKR_MECHANISM_INVALID, 0, 0},
  };
  for (const Row& r : rows) {
    // These are local copies because the template holds pointers to them, and they must stay alive
    // until C_GenerateKey returns.
    CK_KEY_TYPE type = r.templateType;
    CK_ULONG valueLen = r.valueLen;
    std::vector<CK_ATTRIBUTE> t;
    if (type != 0) t.push_back({CKA_KEY_TYPE, &type, sizeof type});
    if (valueLen != 0) t.push_back({CKA_VALUE_LEN, &valueLen, sizeof valueLen});
    CK_MECHANISM m = mech(r.mechanism);
    CK_OBJECT_HANDLE h = 0;
    // The assertion ends the test at the first wrong result, and the mechanism printed in hex
    // names the row.
    ASSERT_EQ(C_GenerateKey(usb_, &m, t.data(), t.size(), &h), r.expected) << std::hex << r.mechanism;
    // Refused rows carry no key type or length to check.
    if (r.expected != CKR_OK) continue;
    EXPECT_EQ(number(usb_, h, CKA_CLASS), CKO_SECRET_KEY);
    EXPECT_EQ(number(usb_, h, CKA_KEY_TYPE), r.keyType);
    // CKA_LOCAL is read as a single byte of 1, that is CK_TRUE, for every generated key.
    EXPECT_EQ(attribute(usb_, h, CKA_LOCAL), Bytes{1});
    const Bytes value = attribute(usb_, h, CKA_VALUE);
    // This is an assertion because the pre-master check below indexes value[0] and value[1].
    ASSERT_EQ(value.size(), r.length);
    // No version parameter is given, and the 48-byte pre-master secret is expected to begin with
    // the bytes 3, 0.
    if (r.mechanism == CKM_SSL3_PRE_MASTER_KEY_GEN) {
      EXPECT_EQ(value[0], 3);
      EXPECT_EQ(value[1], 0);
    }
  }
  // A CKA_VALUE_LEN of 0 makes no key.
  CK_ULONG zero = 0;
  CK_ATTRIBUTE zeroLength[] = {{CKA_VALUE_LEN, &zero, sizeof zero}};
  CK_MECHANISM rc4 = mech(CKM_RC4_KEY_GEN);
  CK_OBJECT_HANDLE none = 0;
  EXPECT_EQ(C_GenerateKey(usb_, &rc4, zeroLength, 1, &none), CKR_ATTRIBUTE_VALUE_INVALID);
  // A session key in a read-only session or without login; a token key
  // needs a read-write session, a private key the user.
  CK_MECHANISM des = mech(CKM_DES_KEY_GEN);
  CK_OBJECT_HANDLE h = 0;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE tokenKey[] = {{CKA_TOKEN, &yes, 1}};
  CK_ATTRIBUTE privateKey[] = {{CKA_PRIVATE, &yes, 1}};
  // This is a serial session without CKF_RW_SESSION, so it is read-only.
  const CK_SESSION_HANDLE ro = open(2, CKF_SERIAL_SESSION);
  EXPECT_EQ(C_GenerateKey(ro, &des, nullptr, 0, &h), CKR_OK);
  EXPECT_EQ(C_GenerateKey(ro, &des, tokenKey, 1, &h), CKR_SESSION_READ_ONLY);
  // The same usb_ session then shows that, without a login, a public session key is still made but
  // a key with CKA_PRIVATE true is not.
  ASSERT_EQ(C_Logout(usb_), CKR_OK);
  EXPECT_EQ(C_GenerateKey(usb_, &des, nullptr, 0, &h), CKR_OK);
  EXPECT_EQ(C_GenerateKey(usb_, &des, privateKey, 1, &h), CKR_USER_NOT_LOGGED_IN);
}

// C_Finalize and C_Initialize drop all of the library's session state, so finding the key by label
// afterwards shows it was kept in the software token's store.
TEST_F(KeyGeneration, TokenSecretKeySurvivesARestart) {
  CK_MECHANISM m = mech(CKM_DES3_KEY_GEN);
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t[] = {{CKA_TOKEN, &yes, 1}, {CKA_LABEL, const_cast<char*>("k3"), 2}};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(C_GenerateKey(soft_, &m, t, 2, &h), CKR_OK);
  const Bytes value = attribute(soft_, h, CKA_VALUE);
  // Finalizing ends every session, soft_ included, so a new session is opened and the user logs in
  // again.
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE s = open(1);
  ASSERT_EQ(C_Login(s, CKU_USER, utf8("1234"), 4), CKR_OK);
  // A label length of 2 leaves out the terminating NUL, matching the template used at generation.
  CK_ATTRIBUTE find[] = {{CKA_LABEL, const_cast<char*>("k3"), 2}};
  ASSERT_EQ(C_FindObjectsInit(s, find, 1), CKR_OK);
  CK_OBJECT_HANDLE found = 0;
  CK_ULONG n = 0;
  ASSERT_EQ(C_FindObjects(s, &found, 1, &n), CKR_OK);
  // Only one handle was asked for, so this shows the key was found, not that it is the only match.
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(attribute(s, found, CKA_VALUE), value);
}

TEST_F(KeyGeneration, RsaPairsInContainersByTheTokenAndInSoftware) {
  CK_MECHANISM m = mech(CKM_RSA_PKCS_KEY_PAIR_GEN);
  CK_ULONG bits = 1024;
  // The bytes {1, 0, 1} are the big-endian exponent 0x010001, which is 65537.
  CK_BYTE e[] = {1, 0, 1};
  CK_BBOOL yes = CK_TRUE;
  struct Row {
    CK_SESSION_HANDLE session;
    bool tokenKey;
    const char* label;
  };
  // Only the first row has a label; the other token rows still need a nonempty VORN_SELF_NAME, but
  // its content is not checked.
  for (const Row& r : {Row{usb_, true, "pair-one"}, Row{usb_, false, nullptr}, Row{soft_, true, nullptr},
                       Row{soft_, false, nullptr}}) {
    std::vector<CK_ATTRIBUTE> pub = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, e, 3}};
    if (r.label != nullptr) pub.push_back({CKA_LABEL, const_cast<char*>(r.label), strlen(r.label)});
    CK_BBOOL tok = r.tokenKey ? CK_TRUE : CK_FALSE;
    // CKA_TOKEN in the private template alone decides whether the pair is a token pair or a
    // session pair.
    CK_ATTRIBUTE pri[] = {{CKA_TOKEN, &tok, 1}, {CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    CK_OBJECT_HANDLE hPub = 0, hPri = 0;
    ASSERT_EQ(C_GenerateKeyPair(r.session, &m, pub.data(), pub.size(), pri, 3, &hPub, &hPri), CKR_OK);
    const Bytes n = attribute(r.session, hPub, CKA_MODULUS);
    // A 1024-bit modulus is 1024 / 8 = 128 bytes.
    EXPECT_EQ(n.size(), 128u);
    EXPECT_EQ(attribute(r.session, hPri, CKA_MODULUS), n);
    // Only the usb_ token row is a container pair; the other three rows are expected to return a
    // nonempty private exponent.
    const bool container = r.tokenKey && r.session == usb_;
    // Only a container key keeps its private values on the card.
    EXPECT_EQ(attribute(r.session, hPri, CKA_PRIVATE_EXPONENT).empty(), container);
    // Both halves of a token pair carry the same VORN_SELF_NAME, and for a labelled pair it is the
    // label itself; session pairs have none.
    const Bytes selfName = attribute(r.session, hPub, VORN_SELF_NAME);
    if (r.tokenKey) {
      EXPECT_FALSE(selfName.empty());
      EXPECT_EQ(attribute(r.session, hPri, VORN_SELF_NAME), selfName);
      if (r.label != nullptr) {
        EXPECT_EQ(std::string(selfName.begin(), selfName.end()), r.label);
      }
    } else {
      EXPECT_TRUE(selfName.empty());
    }
    // The modulus and exponent read back are rebuilt as an OpenSSL key. EVP_PKEY_get_bits counts
    // significant bits, so a 128-byte modulus with a leading zero byte would show fewer than 1024.
    EVP_PKEY* key = rsaPublicKey(n, attribute(r.session, hPub, CKA_PUBLIC_EXPONENT));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 1024);
    EVP_PKEY_free(key);
  }
  // Sizes and exponents refused before any generation.
  CK_ULONG small = 256;
  // The bytes {1, 0, 0} are 0x010000, which is 65536, an even exponent.
  CK_BYTE even[] = {1, 0, 0};
  CK_ATTRIBUTE smallT[] = {{CKA_MODULUS_BITS, &small, sizeof small}, {CKA_PUBLIC_EXPONENT, e, 3}};
  CK_ATTRIBUTE evenT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, even, 3}};
  CK_ATTRIBUTE noExp[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}};
  CK_OBJECT_HANDLE a = 0, b = 0;
  // A null private template with a count of 0 is accepted, so each refusal here comes from the
  // public template alone.
  EXPECT_EQ(C_GenerateKeyPair(soft_, &m, smallT, 2, nullptr, 0, &a, &b), CKR_KEY_SIZE_RANGE);
  EXPECT_EQ(C_GenerateKeyPair(soft_, &m, evenT, 2, nullptr, 0, &a, &b), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(C_GenerateKeyPair(soft_, &m, noExp, 1, nullptr, 0, &a, &b), CKR_TEMPLATE_INCOMPLETE);
  CK_MECHANISM dsa = mech(CKM_DSA_KEY_PAIR_GEN);
  // The result is CKR_MECHANISM_INVALID for DSA, even with a template that would also be refused
  // for its size.
  EXPECT_EQ(C_GenerateKeyPair(soft_, &dsa, smallT, 2, nullptr, 0, &a, &b), CKR_MECHANISM_INVALID);
}

TEST_F(KeyGeneration, Sm2PairsAndTheirRules) {
  CK_MECHANISM m = mech(CKM_EC_KEY_PAIR_GEN);
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE tokenPri[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &no, 1}};
  CK_OBJECT_HANDLE hPub = 0, hPri = 0;
  // With no public template, CKM_EC_KEY_PAIR_GEN on usb_ makes an SM2 pair, and CKA_SIGN false on
  // the private half is accepted.
  ASSERT_EQ(C_GenerateKeyPair(usb_, &m, nullptr, 0, tokenPri, 2, &hPub, &hPri), CKR_OK);
  // The 67 bytes fit a 2-byte DER OCTET STRING header around a 65-byte uncompressed point of a
  // 256-bit curve.
  EXPECT_EQ(attribute(usb_, hPub, CKA_EC_POINT).size(), 67u);
  EXPECT_EQ(attribute(usb_, hPub, CKA_EC_PARAMS),
            Bytes(halvex::kSm2CurveOid.begin(), halvex::kSm2CurveOid.end()));
  // The key type is the generic CKK_EC; only CKA_EC_PARAMS tells the curve.
  EXPECT_EQ(number(usb_, hPri, CKA_KEY_TYPE), CKK_EC);
  EXPECT_TRUE(attribute(usb_, hPri, CKA_VALUE).empty());  // stays in the container
  // A session pair made by the token for the host carries its private value.
  CK_ATTRIBUTE sessionPri[] = {{CKA_TOKEN, &no, 1}};
  ASSERT_EQ(C_GenerateKeyPair(usb_, &m, nullptr, 0, sessionPri, 1, &hPub, &hPri), CKR_OK);
  // A private value of 32 bytes is the scalar of a 256-bit curve.
  EXPECT_EQ(attribute(usb_, hPri, CKA_VALUE).size(), 32u);
  // SM2 keys are the card's: the software token does not offer them.
  EXPECT_EQ(C_GenerateKeyPair(soft_, &m, nullptr, 0, sessionPri, 1, &hPub, &hPri),
            CKR_MECHANISM_INVALID);
  // Another curve (P-256, as p11tool names it) is refused before anything
  // is made: no container, no object.
  const auto objectCount = [this] {
    EXPECT_EQ(C_FindObjectsInit(usb_, nullptr, 0), CKR_OK);
    CK_OBJECT_HANDLE found[64];
    CK_ULONG n = 0;
    EXPECT_EQ(C_FindObjects(usb_, found, 64, &n), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(usb_), CKR_OK);
    return n;
  };
  const CK_ULONG before = objectCount();
  CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  CK_ATTRIBUTE curve[] = {{CKA_EC_PARAMS, p256, sizeof p256}};
  // The curve is refused whether it is given in the public template or in the private template.
  EXPECT_EQ(C_GenerateKeyPair(usb_, &m, curve, 1, tokenPri, 2, &hPub, &hPri), CKR_CURVE_NOT_SUPPORTED);
  EXPECT_EQ(C_GenerateKeyPair(usb_, &m, nullptr, 0, curve, 1, &hPub, &hPri), CKR_CURVE_NOT_SUPPORTED);
  EXPECT_EQ(objectCount(), before);
  // A token pair in a read-only session is refused, as it was for secret keys.
  EXPECT_EQ(C_GenerateKeyPair(open(2, CKF_SERIAL_SESSION), &m, nullptr, 0, tokenPri, 2, &hPub, &hPri),
            CKR_SESSION_READ_ONLY);
  // A label of 256 'x' characters is refused for a container pair.
  std::string longLabel(256, 'x');
  CK_ATTRIBUTE labelled[] = {{CKA_LABEL, longLabel.data(), longLabel.size()}};
  EXPECT_EQ(C_GenerateKeyPair(usb_, &m, labelled, 1, tokenPri, 2, &hPub, &hPri),
            CKR_ATTRIBUTE_VALUE_INVALID);
}

// A key pair made in a container is one public and one private object: the
// rebuild of the container objects before every search does not list it a
// second time.
TEST_F(KeyGeneration, AContainerPairIsListedOnce) {
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG bits = 1024;
  CK_BYTE e[] = {1, 0, 1};
  struct Row {
    CK_MECHANISM_TYPE mechanism;
    const char* name;
  };
  for (const Row& r : {Row{CKM_RSA_PKCS_KEY_PAIR_GEN, "rsa-once"}, Row{CKM_EC_KEY_PAIR_GEN, "sm2-once"}}) {
    SCOPED_TRACE(r.name);
    CK_MECHANISM m = mech(r.mechanism);
    CK_ATTRIBUTE pub[] = {{CKA_LABEL, const_cast<char*>(r.name), strlen(r.name)},
                          {CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_PUBLIC_EXPONENT, e, 3}};
    CK_ATTRIBUTE pri[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    CK_OBJECT_HANDLE hPub = 0, hPri = 0;
    // For the EC pair the count of 1 passes only the label, leaving out the two RSA-only
    // attributes that follow it in the array.
    ASSERT_EQ(C_GenerateKeyPair(usb_, &m, pub, r.mechanism == CKM_EC_KEY_PAIR_GEN ? 1 : 3, pri, 3,
                                &hPub, &hPri),
              CKR_OK);
    // The search is by VORN_SELF_NAME, which a container pair takes from its label, so it matches
    // exactly the two halves.
    CK_ATTRIBUTE byName[] = {{VORN_SELF_NAME, const_cast<char*>(r.name), strlen(r.name)}};
    // The search runs twice, because the container objects are rebuilt before each search and a
    // second rebuild must not add copies.
    for (int search = 0; search < 2; ++search) {
      ASSERT_EQ(C_FindObjectsInit(usb_, byName, 1), CKR_OK);
      CK_OBJECT_HANDLE found[8];
      CK_ULONG count = 0;
      ASSERT_EQ(C_FindObjects(usb_, found, 8, &count), CKR_OK);
      ASSERT_EQ(C_FindObjectsFinal(usb_), CKR_OK);
      ASSERT_EQ(count, 2u);
      EXPECT_TRUE((found[0] == hPub && found[1] == hPri) || (found[0] == hPri && found[1] == hPub));
    }
  }
}

TEST_F(KeyGeneration, AFailedStoreWriteKeepsNoObject) {
  // The software store's folder is made unwritable: the generated token
  // objects go again and no handle is returned.
  const fs::path folder = sim_.root() / "c" / "halvex";
  // Putting a regular file where the store's folder was makes the store write fail; the file's
  // text does not matter.
  fs::remove_all(folder);
  std::ofstream(folder.string()) << "a file where the folder should be";
  CK_MECHANISM m = mech(CKM_RSA_PKCS_KEY_PAIR_GEN);
  CK_ULONG bits = 1024;
  CK_BYTE e[] = {1, 0, 1};
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, 3}};
  CK_ATTRIBUTE pri[] = {{CKA_TOKEN, &yes, 1}};
  CK_OBJECT_HANDLE hPub = 0, hPri = 0;
  // Only failure is required here; the exact error is not fixed.
  EXPECT_NE(C_GenerateKeyPair(soft_, &m, pub, 2, pri, 1, &hPub, &hPri), CKR_OK);
  EXPECT_EQ(hPub, 0u);
  ASSERT_EQ(C_FindObjectsInit(soft_, nullptr, 0), CKR_OK);
  CK_OBJECT_HANDLE found[4];
  // n starts at 9, so a call that left it unwritten would fail the check for 0.
  CK_ULONG n = 9;
  ASSERT_EQ(C_FindObjects(soft_, found, 4, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
}

// ---- SSL 3.0 --------------------------------------------------------------
Bytes md5sha1Block(int i, const Bytes& secret, const Bytes& r1, const Bytes& r2) {
  const std::string salt(static_cast<size_t>(i), static_cast<char>('A' + i - 1));
  Bytes inner(20), block(16);
  unsigned n = 0;
  // One context serves both digests, since EVP_DigestInit_ex starts it afresh for MD5.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, salt.data(), salt.size());
  EVP_DigestUpdate(ctx, secret.data(), secret.size());
  EVP_DigestUpdate(ctx, r1.data(), r1.size());
  EVP_DigestUpdate(ctx, r2.data(), r2.size());
  EVP_DigestFinal_ex(ctx, inner.data(), &n);
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx, secret.data(), secret.size());
  EVP_DigestUpdate(ctx, inner.data(), inner.size());
  EVP_DigestFinal_ex(ctx, block.data(), &n);
  EVP_MD_CTX_free(ctx);
  return block;
}

// This returns the MD5 of the parts joined in the order given; it is used for the exportable keys
// and IVs.
Bytes md5Of(std::initializer_list<Bytes> parts) {
  Bytes out(16);
  unsigned n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (const Bytes& p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

// This returns n bytes counting up from start, wrapping at 256: seq(32, 100) gives 100 to 131.
Bytes seq(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

TEST_F(KeyGeneration, Ssl3MasterSecretAndKeyBlock) {
  CK_MECHANISM gen = mech(CKM_SSL3_PRE_MASTER_KEY_GEN);
  CK_OBJECT_HANDLE pre = 0;
  ASSERT_EQ(C_GenerateKey(soft_, &gen, nullptr, 0, &pre), CKR_OK);
  const Bytes preMaster = attribute(soft_, pre, CKA_VALUE);
  Bytes client = seq(32, 1), server = seq(32, 100);
  CK_VERSION version{7, 7};
  // The client random comes first in both the params and the expected master computation.
  CK_SSL3_MASTER_KEY_DERIVE_PARAMS mp{{client.data(), 32, server.data(), 32}, &version};
  CK_MECHANISM derive = mech(CKM_SSL3_MASTER_KEY_DERIVE, &mp, sizeof mp);
  CK_OBJECT_HANDLE master = 0;
  ASSERT_EQ(C_DeriveKey(soft_, &derive, pre, nullptr, 0, &master), CKR_OK);
  Bytes expected;
  // The master secret is blocks 1 to 3 over the pre-master secret: 3 × 16 = 48 bytes.
  for (int i = 1; i <= 3; ++i) {
    const Bytes b = md5sha1Block(i, preMaster, client, server);
    expected.insert(expected.end(), b.begin(), b.end());
  }
  const Bytes masterValue = attribute(soft_, master, CKA_VALUE);
  EXPECT_EQ(masterValue, expected);
  EXPECT_EQ(number(soft_, master, CKA_KEY_TYPE), CKK_GENERIC_SECRET);
  // The derivation is expected to leave the caller's version untouched.
  EXPECT_EQ(version.major, 7);
  // A parameter length other than sizeof the params gives CKR_MECHANISM_PARAM_INVALID, while a
  // null parameter gives CKR_GENERAL_ERROR.
  derive.ulParameterLen = 32;
  EXPECT_EQ(C_DeriveKey(soft_, &derive, pre, nullptr, 0, &master), CKR_MECHANISM_PARAM_INVALID);
  derive.pParameter = nullptr;
  EXPECT_EQ(C_DeriveKey(soft_, &derive, pre, nullptr, 0, &master), CKR_GENERAL_ERROR);

  for (const bool exportable : {false, true}) {
    // The IV buffers are filled with 0xEE so that a module that never writes them fails the
    // comparison.
    Bytes ivClient(8, 0xEE), ivServer(8, 0xEE);
    CK_SSL3_KEY_MAT_OUT out{0, 0, 0, 0, ivClient.data(), ivServer.data()};
    // The values are 160 MAC bits, 128 key bits and 64 IV bits. A non-exportable block needs 2 ×
    // (20 + 16 + 8) = 88 bytes, so 6 blocks (96 bytes). An exportable one takes no IVs from the
    // block and needs 2 × (20 + 16) = 72 bytes, so 5 blocks (80 bytes).
    CK_SSL3_KEY_MAT_PARAMS kp{160, 128, 64, static_cast<CK_BBOOL>(exportable ? CK_TRUE : CK_FALSE),
                              {client.data(), 32, server.data(), 32}, &out};
    CK_MECHANISM km = mech(CKM_SSL3_KEY_AND_MAC_DERIVE, &kp, sizeof kp);
    CK_OBJECT_HANDLE first = 0;
    ASSERT_EQ(C_DeriveKey(soft_, &km, master, nullptr, 0, &first), CKR_OK);
    // The handle that C_DeriveKey returns is the client MAC secret.
    EXPECT_EQ(first, out.hClientMacSecret);
    Bytes block;
    for (int i = 1; i <= (exportable ? 5 : 6); ++i) {
      // The key block takes the server random first, the reverse of the master derivation.
      const Bytes b = md5sha1Block(i, masterValue, server, client);
      block.insert(block.end(), b.begin(), b.end());
    }
    // The block is sliced as client MAC 0–19, server MAC 20–39, client key 40–55, server key
    // 56–71, client IV 72–79 and server IV 80–87.
    const auto part = [&](size_t from, size_t n) {
      return Bytes(block.begin() + from, block.begin() + from + n);
    };
    EXPECT_EQ(attribute(soft_, out.hClientMacSecret, CKA_VALUE), part(0, 20));
    EXPECT_EQ(attribute(soft_, out.hServerMacSecret, CKA_VALUE), part(20, 20));
    if (!exportable) {
      EXPECT_EQ(attribute(soft_, out.hClientKey, CKA_VALUE), part(40, 16));
      EXPECT_EQ(attribute(soft_, out.hServerKey, CKA_VALUE), part(56, 16));
      EXPECT_EQ(ivClient, part(72, 8));
      EXPECT_EQ(ivServer, part(80, 8));
    } else {
      // An exportable key is the MD5 of its block part followed by its own side's random and then
      // the other side's. Each IV is the first 8 bytes of the MD5 of both randoms, client first
      // for the client's IV.
      EXPECT_EQ(attribute(soft_, out.hClientKey, CKA_VALUE), md5Of({part(40, 16), client, server}));
      EXPECT_EQ(attribute(soft_, out.hServerKey, CKA_VALUE), md5Of({part(56, 16), server, client}));
      const Bytes ic = md5Of({client, server}), is = md5Of({server, client});
      EXPECT_EQ(ivClient, Bytes(ic.begin(), ic.begin() + 8));
      EXPECT_EQ(ivServer, Bytes(is.begin(), is.begin() + 8));
    }
  }
  // Refusals: more than ten blocks, missing IV buffers, a short base key,
  // the elliptic-curve derivations, a read-only session.
  CK_SSL3_KEY_MAT_OUT out{0, 0, 0, 0, nullptr, nullptr};
  // With 512 MAC bits and 256 key bits, 2 × (64 + 32) = 192 bytes are needed, which is 12 blocks
  // and more than ten.
  CK_SSL3_KEY_MAT_PARAMS big{512, 256, 0, CK_FALSE, {client.data(), 32, server.data(), 32}, &out};
  CK_MECHANISM km = mech(CKM_SSL3_KEY_AND_MAC_DERIVE, &big, sizeof big);
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(C_DeriveKey(soft_, &km, master, nullptr, 0, &h), CKR_MECHANISM_PARAM_INVALID);
  // IVs of 64 bits are asked for, but out holds null IV pointers.
  CK_SSL3_KEY_MAT_PARAMS noIv{160, 128, 64, CK_FALSE, {client.data(), 32, server.data(), 32}, &out};
  km.pParameter = &noIv;
  EXPECT_EQ(C_DeriveKey(soft_, &km, master, nullptr, 0, &h), CKR_MECHANISM_PARAM_INVALID);
  // A 47-byte generic secret is one byte short of the 48 that master derivation takes.
  const CK_OBJECT_HANDLE shortKey = secretKey(soft_, CKK_GENERIC_SECRET, Bytes(47, 1));
  derive = mech(CKM_SSL3_MASTER_KEY_DERIVE, &mp, sizeof mp);
  EXPECT_EQ(C_DeriveKey(soft_, &derive, shortKey, nullptr, 0, &h), CKR_KEY_TYPE_INCONSISTENT);
  for (CK_MECHANISM_TYPE ec : {0x1050ul /* ECDH1 */, 0x1052ul /* ECMQV */, CKM_ECSM2_DERIVE,
                                CKM_SHA1_KEY_DERIVATION}) {
    // Each mechanism gets the SSL 3.0 master params and is refused by the software token as
    // invalid.
    CK_MECHANISM e = mech(ec, &mp, sizeof mp);
    EXPECT_EQ(C_DeriveKey(soft_, &e, master, nullptr, 0, &h), CKR_MECHANISM_INVALID);
  }
  // A read-only session derives session keys; token keys need read-write.
  const CK_SESSION_HANDLE readOnly = open(1, CKF_SERIAL_SESSION);
  // A session key derived from the pre-master secret is allowed in a read-only session.
  EXPECT_EQ(C_DeriveKey(readOnly, &derive, pre, nullptr, 0, &h), CKR_OK);
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE onToken[] = {{CKA_TOKEN, &yes, 1}};
  EXPECT_EQ(C_DeriveKey(readOnly, &derive, pre, onToken, 1, &h), CKR_SESSION_READ_ONLY);
  // The key schedule itself against the written-out computation.
  const Bytes ks = ssl3KeyBlock(masterValue, server, client, 10);
  EXPECT_EQ(ks.size(), 160u);
  EXPECT_EQ(Bytes(ks.begin() + 144, ks.end()), md5sha1Block(10, masterValue, server, client));
}

}  // namespace
