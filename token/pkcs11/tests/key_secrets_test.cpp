// Key material against every way out a caller can try: a change of class
// or key type, keys made on the host, wrapping with a key that may also
// decrypt, usage flags, the log, and lengths no buffer can have. Every
// probe reads the values back after the trick.
#include "key_test_support.h"
#include "legacy_ciphers.h"
#include "mechanism_params.h"

#include <climits>
#include <functional>
#include <optional>
#include <string>

namespace {

using namespace halvextest;

CK_MECHANISM mech(CK_MECHANISM_TYPE type, void* p = nullptr, CK_ULONG n = 0) {
  return CK_MECHANISM{type, p, n};
}

std::string hex(const Bytes& b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
    s += ' ';
  }
  return s;
}

bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

const CK_ATTRIBUTE_TYPE kKeyMaterial[] = {CKA_VALUE,      CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                          CKA_PRIME_2,    CKA_EXPONENT_1,       CKA_EXPONENT_2,
                                          CKA_COEFFICIENT};

class KeySecrets : public KeyTest {
 protected:
  struct KeyPairHandles {
    CK_OBJECT_HANDLE pub = 0, pri = 0;
  };
  // One attribute read into a guarded buffer: the result, the length
  // answered and the bytes written. A refused read writes nothing.
  struct Read {
    CK_RV rv;
    CK_ULONG length;
    Bytes value;
  };
  Read read(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    Bytes buffer(4096, 0xA5);
    CK_ATTRIBUTE a{type, buffer.data(), buffer.size()};
    Read r{C_GetAttributeValue(s, h, &a, 1), a.ulValueLen, {}};
    if (r.rv == CKR_OK && a.ulValueLen <= buffer.size()) {
      r.value.assign(buffer.begin(), buffer.begin() + static_cast<long>(a.ulValueLen));
    } else {
      EXPECT_EQ(buffer, Bytes(4096, 0xA5)) << "attribute " << type;
    }
    return r;
  }
  // Whether any value attribute of the object gives out `secret`.
  bool leaks(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, const Bytes& secret) {
    for (CK_ATTRIBUTE_TYPE type : kKeyMaterial) {
      if (contains(read(s, h, type).value, secret)) return true;
    }
    return false;
  }
  // A session triple-DES key with its value and flags.
  CK_OBJECT_HANDLE des3(CK_SESSION_HANDLE s, const Bytes& value,
                        std::vector<std::pair<CK_ATTRIBUTE_TYPE, bool>> flags) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_DES3;
    static const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                   {CKA_KEY_TYPE, &type, sizeof type},
                                   {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
    for (const auto& [attribute, on] : flags) {
      t.push_back({attribute, const_cast<CK_BBOOL*>(on ? &yes : &no), 1});
    }
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(C_CreateObject(s, t.data(), t.size(), &h), CKR_OK);
    return h;
  }
  // A host RSA pair of the software token, its private key sensitive.
  KeyPairHandles rsaPair(CK_SESSION_HANDLE s, bool sensitive) {
    CK_MECHANISM m = mech(CKM_RSA_PKCS_KEY_PAIR_GEN);
    CK_ULONG bits = 1024;
    CK_BYTE e[] = {1, 0, 1};
    CK_BBOOL flag = sensitive ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, 3}};
    CK_ATTRIBUTE pri[] = {{CKA_SENSITIVE, &flag, 1}};
    KeyPairHandles h;
    EXPECT_EQ(C_GenerateKeyPair(s, &m, pub, 2, pri, 1, &h.pub, &h.pri), CKR_OK);
    return h;
  }
};

// Changing what an object is, by C_SetAttributeValue or C_CopyObject, is
// refused; the value stays hidden after every try.
TEST_F(KeySecrets, ClassAndKeyTypeNeverChange) {
  struct Trick {
    const char* name;
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG value;
    bool copy;
  };
  const Trick tricks[] = {
      {"set class data", CKA_CLASS, CKO_DATA, false},
      {"copy as data", CKA_CLASS, CKO_DATA, true},
      {"set class certificate", CKA_CLASS, CKO_CERTIFICATE, false},
      {"set class public key", CKA_CLASS, CKO_PUBLIC_KEY, false},
      {"copy as public key", CKA_CLASS, CKO_PUBLIC_KEY, true},
      {"set key type generic", CKA_KEY_TYPE, CKK_GENERIC_SECRET, false},
      {"copy as generic", CKA_KEY_TYPE, CKK_GENERIC_SECRET, true},
  };
  for (CK_SESSION_HANDLE s : {soft_, usb_}) {
    const Bytes secret = randomBytes(24);
    const CK_OBJECT_HANDLE des = des3(s, secret, {{CKA_SENSITIVE, true}, {CKA_EXTRACTABLE, false}});
    const KeyPairHandles rsa = rsaPair(soft_, true);
    for (const Trick& t : tricks) {
      for (CK_OBJECT_HANDLE key : {des, rsa.pri}) {
        const CK_SESSION_HANDLE owner = key == des ? s : soft_;
        CK_ULONG value = t.value;
        CK_ATTRIBUTE a{t.type, &value, sizeof value};
        CK_OBJECT_HANDLE copy = 0;
        const CK_RV rv = t.copy ? C_CopyObject(owner, key, &a, 1, &copy)
                                : C_SetAttributeValue(owner, key, &a, 1);
        EXPECT_EQ(rv, CKR_ATTRIBUTE_READ_ONLY) << t.name;
        for (CK_OBJECT_HANDLE h : {key, copy}) {
          if (h == 0) continue;
          EXPECT_FALSE(leaks(owner, h, secret)) << t.name;
          EXPECT_EQ(read(owner, h, key == des ? CKA_VALUE : CKA_PRIVATE_EXPONENT).rv,
                    CKR_ATTRIBUTE_SENSITIVE)
              << t.name;
        }
      }
    }
    // Giving the value the object already has is no change.
    CK_OBJECT_CLASS same = CKO_SECRET_KEY;
    CK_ATTRIBUTE a{CKA_CLASS, &same, sizeof same};
    EXPECT_EQ(C_SetAttributeValue(s, des, &a, 1), CKR_OK);
  }
}

// Every value attribute of a private or secret key follows one rule: a
// sensitive or unextractable key never gives it out, whatever its type.
TEST_F(KeySecrets, HostKeysKeepTheirPrivateValues) {
  struct Case {
    bool sensitive;
    bool extractable;
    bool readable;
  };
  const Case cases[] = {{true, true, false}, {false, false, false}, {true, false, false},
                        {false, true, true}};
  for (const Case& c : cases) {
    CK_MECHANISM m = mech(CKM_EC_KEY_PAIR_GEN);
    CK_BBOOL no = CK_FALSE, sensitive = c.sensitive, extractable = c.extractable;
    CK_ATTRIBUTE pri[] = {{CKA_TOKEN, &no, 1},
                          {CKA_SENSITIVE, &sensitive, 1},
                          {CKA_EXTRACTABLE, &extractable, 1}};
    KeyPairHandles h;
    ASSERT_EQ(C_GenerateKeyPair(usb_, &m, nullptr, 0, pri, 3, &h.pub, &h.pri), CKR_OK);
    const Read scalar = read(usb_, h.pri, CKA_VALUE);
    if (c.readable) {
      EXPECT_EQ(scalar.rv, CKR_OK);
      EXPECT_EQ(scalar.value.size(), 32u);
    } else {
      EXPECT_EQ(scalar.rv, CKR_ATTRIBUTE_SENSITIVE) << c.sensitive << c.extractable;
      EXPECT_EQ(scalar.length, CK_UNAVAILABLE_INFORMATION);
    }
  }
  const KeyPairHandles rsa = rsaPair(soft_, true);
  for (CK_ATTRIBUTE_TYPE type : kKeyMaterial) {
    if (type == CKA_VALUE) continue;
    EXPECT_EQ(read(soft_, rsa.pri, type).rv, CKR_ATTRIBUTE_SENSITIVE) << type;
  }
  EXPECT_EQ(read(soft_, rsa.pri, CKA_MODULUS).rv, CKR_OK);
  // A generation template cannot make the private key something else.
  CK_MECHANISM m = mech(CKM_EC_KEY_PAIR_GEN);
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  CK_ATTRIBUTE asData[] = {{CKA_TOKEN, &no, 1}, {CKA_SENSITIVE, &yes, 1}, {CKA_CLASS, &data, sizeof data}};
  CK_ATTRIBUTE asGeneric[] = {{CKA_TOKEN, &no, 1}, {CKA_KEY_TYPE, &generic, sizeof generic}};
  KeyPairHandles h;
  EXPECT_EQ(C_GenerateKeyPair(usb_, &m, nullptr, 0, asData, 3, &h.pub, &h.pri),
            CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(C_GenerateKeyPair(usb_, &m, nullptr, 0, asGeneric, 2, &h.pub, &h.pri),
            CKR_TEMPLATE_INCONSISTENT);
  CK_MECHANISM gen = mech(CKM_DES3_KEY_GEN);
  CK_ATTRIBUTE dataKey[] = {{CKA_SENSITIVE, &yes, 1}, {CKA_CLASS, &data, sizeof data}};
  CK_OBJECT_HANDLE key = 0;
  EXPECT_EQ(C_GenerateKey(usb_, &gen, dataKey, 2, &key), CKR_TEMPLATE_INCONSISTENT);
}

// A sensitive key is wrapped only by a secret key that may wrap and may not
// decrypt: otherwise C_Decrypt of the wrapped blob would give its value. A
// public key's blob opens with its private key: it wraps no sensitive key.
TEST_F(KeySecrets, WrappingKeysThatDecryptCannotWrapSensitiveKeys) {
  enum Flag { absent, yes, no };
  struct Case {
    Flag wrap;
    Flag decrypt;
    bool sensitiveTarget;
    CK_RV expected;
  };
  const Case cases[] = {
      {absent, absent, true, CKR_KEY_NOT_WRAPPABLE},
      {yes, yes, true, CKR_KEY_NOT_WRAPPABLE},
      {yes, absent, true, CKR_KEY_NOT_WRAPPABLE},
      {yes, no, true, CKR_OK},
      {absent, no, true, CKR_OK},
      {no, no, true, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {no, no, false, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {yes, yes, false, CKR_OK},
  };
  for (CK_SESSION_HANDLE s : {soft_, usb_}) {
    for (const Case& c : cases) {
      const Bytes secret = randomBytes(24);
      const CK_OBJECT_HANDLE target = des3(s, secret, {{CKA_SENSITIVE, c.sensitiveTarget}});
      std::vector<std::pair<CK_ATTRIBUTE_TYPE, bool>> flags;
      if (c.wrap != absent) flags.emplace_back(CKA_WRAP, c.wrap == yes);
      if (c.decrypt != absent) flags.emplace_back(CKA_DECRYPT, c.decrypt == yes);
      const CK_OBJECT_HANDLE wrapping = des3(s, randomBytes(24), flags);
      Bytes iv = randomBytes(8);
      CK_MECHANISM m = mech(CKM_DES3_CBC_PAD, iv.data(), 8);
      Bytes wrapped(256, 0xA5);
      CK_ULONG n = wrapped.size();
      EXPECT_EQ(C_WrapKey(s, &m, wrapping, target, wrapped.data(), &n), c.expected)
          << c.wrap << c.decrypt << c.sensitiveTarget;
      if (c.expected != CKR_OK) {
        EXPECT_EQ(wrapped, Bytes(256, 0xA5));
        continue;
      }
      // What was wrapped is not a way to the value: the wrapping key cannot
      // decrypt it.
      if (c.sensitiveTarget) {
        EXPECT_EQ(C_DecryptInit(s, &m, wrapping), CKR_KEY_FUNCTION_NOT_PERMITTED);
        // Nor can it be allowed to, by a change or by a copy.
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE decrypt{CKA_DECRYPT, &yes, 1};
        CK_OBJECT_HANDLE copy = 0;
        EXPECT_EQ(C_SetAttributeValue(s, wrapping, &decrypt, 1), CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(C_CopyObject(s, wrapping, &decrypt, 1, &copy), CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(C_DecryptInit(s, &m, wrapping), CKR_KEY_FUNCTION_NOT_PERMITTED);
      }
    }
  }
  // A public key wraps under its container's name: a token pair.
  CK_MECHANISM gen = mech(CKM_RSA_PKCS_KEY_PAIR_GEN);
  CK_ULONG bits = 1024;
  CK_BYTE e[] = {1, 0, 1};
  CK_BBOOL onToken = CK_TRUE;
  CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, 3}};
  CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &onToken, 1}};
  KeyPairHandles pair;
  ASSERT_EQ(C_GenerateKeyPair(soft_, &gen, pubT, 2, priT, 1, &pair.pub, &pair.pri), CKR_OK);
  CK_MECHANISM rsa = mech(CKM_RSA_PKCS);
  for (const bool sensitive : {true, false}) {
    const CK_OBJECT_HANDLE target = des3(soft_, randomBytes(24), {{CKA_SENSITIVE, sensitive}});
    CK_ULONG n = 0;
    EXPECT_EQ(C_WrapKey(soft_, &rsa, pair.pub, target, nullptr, &n),
              sensitive ? CKR_KEY_NOT_WRAPPABLE : CKR_OK);
  }
}

// A private key's CKA_EXTRACTABLE says whether C_WrapKey gives it out: a
// software token's key wraps unless made unextractable, a key in a card's
// container never leaves it.
TEST_F(KeySecrets, ExtractableSaysWhetherAPrivateKeyWraps) {
  CK_MECHANISM gen = mech(CKM_RSA_PKCS_KEY_PAIR_GEN);
  CK_ULONG bits = 1024;
  CK_BYTE e[] = {1, 0, 1};
  CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, 3}};
  struct Case {
    const char* name;
    CK_SESSION_HANDLE session;
    bool onToken;
    std::optional<bool> extractable;  // as the template asks, if it does
  };
  const Case cases[] = {{"soft session key", soft_, false, std::nullopt},
                        {"soft token key", soft_, true, std::nullopt},
                        {"soft key made unextractable", soft_, false, false},
                        {"container key", usb_, true, std::nullopt},
                        {"container key asked extractable", usb_, true, true}};
  for (const Case& c : cases) {
    CK_BBOOL token = c.onToken ? CK_TRUE : CK_FALSE;
    CK_BBOOL asked = c.extractable.value_or(false) ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &token, 1}, {CKA_EXTRACTABLE, &asked, 1}};
    KeyPairHandles pair;
    ASSERT_EQ(C_GenerateKeyPair(c.session, &gen, pubT, 2, priT, c.extractable ? 2 : 1, &pair.pub,
                                &pair.pri),
              CKR_OK)
        << c.name;
    const Read flag = read(c.session, pair.pri, CKA_EXTRACTABLE);
    ASSERT_EQ(flag.rv, CKR_OK) << c.name;
    ASSERT_EQ(flag.value.size(), 1u) << c.name;
    const CK_OBJECT_HANDLE wrapping =
        des3(c.session, randomBytes(24), {{CKA_WRAP, true}, {CKA_DECRYPT, false}});
    const Bytes iv = randomBytes(8);
    CK_MECHANISM cbc = mech(CKM_DES3_CBC_PAD, const_cast<uint8_t*>(iv.data()), 8);
    CK_ULONG n = 0;
    const CK_RV rv = C_WrapKey(c.session, &cbc, wrapping, pair.pri, nullptr, &n);
    EXPECT_EQ(rv, flag.value[0] == CK_TRUE ? CKR_OK : CKR_KEY_UNEXTRACTABLE) << c.name;
    const bool expected = c.session == soft_ && c.extractable.value_or(true);
    EXPECT_EQ(flag.value[0], expected ? CK_TRUE : CK_FALSE) << c.name;
  }
}

// Each usage flag set false refuses its function at the start.
TEST_F(KeySecrets, UsageFlagsAreEnforced) {
  using Start = std::function<CK_RV(CK_SESSION_HANDLE, CK_OBJECT_HANDLE)>;
  const Bytes iv = randomBytes(8);
  CK_MECHANISM cbc = mech(CKM_DES3_CBC_PAD, const_cast<uint8_t*>(iv.data()), 8);
  CK_MECHANISM sha256Rsa = mech(CKM_SHA256_RSA_PKCS);
  const CK_OBJECT_HANDLE plainKey = des3(soft_, randomBytes(24), {});
  const KeyPairHandles rsa = rsaPair(soft_, false);
  CK_MECHANISM preGen = mech(CKM_SSL3_PRE_MASTER_KEY_GEN);
  CK_VERSION version{3, 0};
  preGen.pParameter = &version;
  preGen.ulParameterLen = sizeof version;
  CK_OBJECT_HANDLE pre = 0;
  ASSERT_EQ(C_GenerateKey(soft_, &preGen, nullptr, 0, &pre), CKR_OK);
  Bytes client = randomBytes(32), server = randomBytes(32);
  CK_VERSION out{0, 0};
  CK_SSL3_MASTER_KEY_DERIVE_PARAMS mp{{client.data(), 32, server.data(), 32}, &out};
  CK_MECHANISM derive = mech(CKM_SSL3_MASTER_KEY_DERIVE, &mp, sizeof mp);
  struct Row {
    const char* name;
    CK_ATTRIBUTE_TYPE usage;
    CK_OBJECT_HANDLE key;
    Start start;
  };
  const Row rows[] = {
      {"encrypt", CKA_ENCRYPT, plainKey, [&](auto s, auto k) { return C_EncryptInit(s, &cbc, k); }},
      {"decrypt", CKA_DECRYPT, plainKey, [&](auto s, auto k) { return C_DecryptInit(s, &cbc, k); }},
      {"sign", CKA_SIGN, rsa.pri, [&](auto s, auto k) { return C_SignInit(s, &sha256Rsa, k); }},
      {"verify", CKA_VERIFY, rsa.pub, [&](auto s, auto k) { return C_VerifyInit(s, &sha256Rsa, k); }},
      {"wrap", CKA_WRAP, plainKey,
       [&](auto s, auto k) {
         CK_ULONG n = 0;
         return C_WrapKey(s, &cbc, k, plainKey, nullptr, &n);
       }},
      {"unwrap", CKA_UNWRAP, plainKey,
       [&](auto s, auto k) {
         Bytes blob(24, 0x11);
         CK_OBJECT_HANDLE back = 0;
         const CK_RV rv = C_UnwrapKey(s, &cbc, k, blob.data(), blob.size(), nullptr, 0, &back);
         // A blob that is not a key record fails later, not here.
         return rv == CKR_KEY_FUNCTION_NOT_PERMITTED ? rv : CKR_OK;
       }},
      {"derive", CKA_DERIVE, pre,
       [&](auto s, auto k) {
         CK_OBJECT_HANDLE master = 0;
         return C_DeriveKey(s, &derive, k, nullptr, 0, &master);
       }},
  };
  for (const Row& r : rows) {
    // Allowed first: a key that may wrap cannot be allowed to decrypt again.
    for (bool allowed : {true, false}) {
      CK_BBOOL flag = allowed ? CK_TRUE : CK_FALSE;
      CK_ATTRIBUTE a{r.usage, &flag, 1};
      ASSERT_EQ(C_SetAttributeValue(soft_, r.key, &a, 1), CKR_OK) << r.name;
      // A fresh session each time, so no started operation is in the way.
      const CK_SESSION_HANDLE s = open(kSoft);
      EXPECT_EQ(r.start(s, r.key), allowed ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED)
          << r.name << (allowed ? " allowed" : " refused");
      C_CloseSession(s);
    }
  }
}

// The log carries no value of a private object, in text or in hex, and no
// key material, whatever class a template claims.
TEST_F(KeySecrets, LogHoldsNoPrivateValues) {
  const std::string note = "Qx7 private note";
  const Bytes value(note.begin(), note.end());
  const Bytes label = {0x9A, 0x2C, 0xE7, 0x31, 0x58};
  const Bytes keyValue = randomBytes(24);
  for (CK_SESSION_HANDLE s : {soft_, usb_}) {
    CK_OBJECT_CLASS data = CKO_DATA, cert = CKO_CERTIFICATE;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &yes, 1},
                        {CKA_LABEL, const_cast<uint8_t*>(label.data()), label.size()},
                        {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(C_CreateObject(s, t, 5, &h), CKR_OK);
    ASSERT_EQ(C_FindObjectsInit(s, t + 3, 2), CKR_OK);
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 0;
    ASSERT_EQ(C_FindObjects(s, &found, 1, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(C_FindObjectsFinal(s), CKR_OK);
    EXPECT_EQ(C_SetAttributeValue(s, h, t + 3, 2), CKR_OK);
    CK_OBJECT_HANDLE copy = 0;
    EXPECT_EQ(C_CopyObject(s, h, t + 4, 1, &copy), CKR_OK);
    EXPECT_EQ(read(s, h, CKA_VALUE).value, value);
    // A template naming another class for a key's value.
    const CK_OBJECT_HANDLE key = des3(s, keyValue, {{CKA_SENSITIVE, true}});
    CK_ATTRIBUTE claim[] = {{CKA_CLASS, &cert, sizeof cert},
                            {CKA_VALUE, const_cast<uint8_t*>(keyValue.data()), keyValue.size()}};
    C_SetAttributeValue(s, key, claim, 2);
    ASSERT_EQ(C_FindObjectsInit(s, claim, 2), CKR_OK);
    ASSERT_EQ(C_FindObjectsFinal(s), CKR_OK);
  }
  // The log is written at DEBUG in this fixture.
  const std::string log = debugLog() + errorLog();
  ASSERT_NE(log.find("C_CreateObject"), std::string::npos);
  EXPECT_EQ(log.find(hex(value).substr(0, 12)), std::string::npos);
  EXPECT_EQ(log.find(note.substr(0, 8)), std::string::npos);
  EXPECT_EQ(log.find(hex(label).substr(0, 12)), std::string::npos);
  EXPECT_EQ(log.find(hex(keyValue).substr(0, 12)), std::string::npos);
}

// Lengths no buffer can have never throw out of the module.
TEST_F(KeySecrets, ImpossibleLengthsAreRefused) {
  CK_OBJECT_CLASS data = CKO_DATA;
  char label[] = "x";
  const CK_OBJECT_HANDLE plainKey = des3(usb_, randomBytes(24), {});
  for (CK_ULONG length : {CK_ULONG(ULONG_MAX), CK_ULONG(ULONG_MAX / 2), CK_ULONG(1) << 40}) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data}, {CKA_LABEL, label, length}};
    CK_OBJECT_HANDLE h = 0;
    const auto refused = [](CK_RV rv) {
      return rv == CKR_ATTRIBUTE_VALUE_INVALID || rv == CKR_HOST_MEMORY;
    };
    EXPECT_PRED1(refused, C_CreateObject(usb_, t, 2, &h)) << length;
    EXPECT_PRED1(refused, C_SetAttributeValue(usb_, plainKey, t + 1, 1)) << length;
    EXPECT_PRED1(refused, C_CopyObject(usb_, plainKey, t + 1, 1, &h)) << length;
    EXPECT_PRED1(refused, C_FindObjectsInit(usb_, t, 2)) << length;
    CK_MECHANISM gen = mech(CKM_DES3_KEY_GEN);
    EXPECT_PRED1(refused, C_GenerateKey(usb_, &gen, t + 1, 1, &h)) << length;
    CK_MECHANISM pair = mech(CKM_EC_KEY_PAIR_GEN);
    CK_OBJECT_HANDLE h2 = 0;
    EXPECT_PRED1(refused, C_GenerateKeyPair(usb_, &pair, t + 1, 1, nullptr, 0, &h, &h2)) << length;
  }
}

}  // namespace
