// What C_GetAttributeValue answers for a whole template of entries that
// each fail differently, the attributes container keys carry, the SM2
// encodings outside clients read, and the slot count on a short buffer.
#include "crypto_test_support.h"

#include <openssl/evp.h>

namespace {

using namespace halvextest;

// Each test runs against the sessions the CryptoTest fixture opens: usb_ on the USB token and, in
// KeyHistoryAndObjectRights, soft_ on the software token as well.
class AttributeAnswers : public CryptoTest {
 protected:
  // Reads one attribute in two calls: a length query with a null pValue, then a buffer of exactly
  // that length. An unavailable length returns empty bytes, so an unavailable attribute and an
  // empty value both come back empty; either call failing still marks the test as failed.
  Bytes attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    EXPECT_EQ(C_GetAttributeValue(s, h, &a, 1), CKR_OK) << type;
    if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
    Bytes out(a.ulValueLen);
    a.pValue = out.data();
    EXPECT_EQ(C_GetAttributeValue(s, h, &a, 1), CKR_OK) << type;
    return out;
  }
  // Makes a fresh data object on each call, so two calls in one table give two different objects.
  // Its label of 8 bytes and value of 5 bytes are the lengths EveryEntryIsProcessed expects back.
  CK_OBJECT_HANDLE dataObject(CK_SESSION_HANDLE s) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    char label[] = "labelled";
    CK_BYTE value[] = {1, 2, 3, 4, 5};
    // The label length of 8 leaves out the terminating NUL of the 9-byte array.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_LABEL, label, 8},
                        {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(C_CreateObject(s, t, 3, &h), CKR_OK);
    return h;
  }
};

// Every entry is answered, whatever the entries before it gave.
TEST_F(AttributeAnswers, EveryEntryIsProcessed) {
  const CK_OBJECT_HANDLE data = dataObject(usb_);
  struct Entry {
    CK_ATTRIBUTE_TYPE type;
    size_t buffer;             // 0: no buffer, a length query
    CK_ULONG expectedLength;   // after the call
    Bytes expectedValue;       // written when the entry succeeds
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    CK_RV expected;  // kEither: CKR_BUFFER_TOO_SMALL or CKR_ATTRIBUTE_TYPE_INVALID
  };
  // An all-ones CK_RV used only as a marker in the table, never compared with rv directly.
  constexpr CK_RV kEither = ~CK_RV{0};
  const Bytes value = {1, 2, 3, 4, 5};
  // A data object has no CKA_MODULUS or CKA_PRIME_1, so those entries are invalid; a 3-byte buffer
  // for the 8-byte label and a 4-byte one for the 5-byte value are too small. Each failing entry
  // must report CK_UNAVAILABLE_INFORMATION while the entries after it are still filled in.
  const Case cases[] = {
      {"missing first",
       {{CKA_MODULUS, 16, CK_UNAVAILABLE_INFORMATION, {}}, {CKA_VALUE, 16, 5, value}},
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"short first",
       {{CKA_LABEL, 3, CK_UNAVAILABLE_INFORMATION, {}}, {CKA_VALUE, 16, 5, value}},
       CKR_BUFFER_TOO_SMALL},
      {"short then missing then query",
       {{CKA_VALUE, 4, CK_UNAVAILABLE_INFORMATION, {}},
        {CKA_PRIME_1, 16, CK_UNAVAILABLE_INFORMATION, {}},
        {CKA_LABEL, 0, 8, {}},
        {CKA_VALUE, 5, 5, value}},
       kEither},
      {"all well", {{CKA_LABEL, 0, 8, {}}, {CKA_VALUE, 5, 5, value}}, CKR_OK},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> buffers;
    std::vector<CK_ATTRIBUTE> t;
    // Every buffer starts as 0xA5 bytes so that a write to an entry that fails can be detected
    // afterwards.
    for (const Entry& e : c.entries) buffers.emplace_back(e.buffer, 0xA5);
    for (size_t i = 0; i < c.entries.size(); ++i) {
      // A buffer size of 0 gives a null pValue with length 0, which makes that entry a length
      // query.
      t.push_back({c.entries[i].type, buffers[i].empty() ? nullptr : buffers[i].data(),
                   buffers[i].size()});
    }
    const CK_RV rv = C_GetAttributeValue(usb_, data, t.data(), t.size());
    // The third case has both a short buffer and a missing attribute, and PKCS #11 lets the
    // library return either error.
    if (c.expected == kEither) {
      EXPECT_TRUE(rv == CKR_BUFFER_TOO_SMALL || rv == CKR_ATTRIBUTE_TYPE_INVALID) << c.name << rv;
    } else {
      EXPECT_EQ(rv, c.expected) << c.name;
    }
    for (size_t i = 0; i < c.entries.size(); ++i) {
      const Entry& e = c.entries[i];
      EXPECT_EQ(t[i].ulValueLen, e.expectedLength) << c.name << " entry " << i;
      // Only the first 5 bytes are compared because the value is 5 bytes long even where the
      // buffer is 16.
      if (!e.expectedValue.empty()) {
        EXPECT_EQ(Bytes(buffers[i].begin(), buffers[i].begin() + 5), e.expectedValue)
            << c.name << " entry " << i;
      } else if (!buffers[i].empty()) {
        EXPECT_EQ(buffers[i], Bytes(e.buffer, 0xA5)) << c.name << " entry " << i;
      }
    }
  }
  // A sensitive value among others: the others are still answered.
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE des3 = CKK_DES3;
  CK_BBOOL yes = CK_TRUE;
  Bytes key(24, 0x3C);
  // CKA_SENSITIVE true means the value may never be read back, whatever the other entries in the
  // read template ask for.
  CK_ATTRIBUTE kt[] = {{CKA_CLASS, &secret, sizeof secret},
                       {CKA_KEY_TYPE, &des3, sizeof des3},
                       {CKA_SENSITIVE, &yes, 1},
                       {CKA_VALUE, key.data(), key.size()}};
  CK_OBJECT_HANDLE k = 0;
  ASSERT_EQ(C_CreateObject(usb_, kt, 4, &k), CKR_OK);
  Bytes v(24, 0xA5);
  CK_ULONG type = 0;
  CK_ATTRIBUTE read[] = {{CKA_VALUE, v.data(), v.size()}, {CKA_KEY_TYPE, &type, sizeof type}};
  // The sensitive value makes the whole call fail, yet the buffer stays 0xA5 and the key type in
  // the second entry is still written.
  EXPECT_EQ(C_GetAttributeValue(usb_, k, read, 2), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(read[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(v, Bytes(24, 0xA5));
  EXPECT_EQ(type, CKK_DES3);
}

// The container's private keys say what the card makes of them: never
// extractable, always sensitive, and each usage flag present.
TEST_F(AttributeAnswers, ContainerKeysCarryRealFlags) {
  CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BYTE e[] = {1, 0, 1};
  CK_BBOOL yes = CK_TRUE;
  char label[] = "flags";
  CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, 3}};
  // CKA_TOKEN true stores the private key in the card's container; CKA_SIGN is the only usage
  // asked for, so decrypt and derive are expected false below.
  CK_ATTRIBUTE pri[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_LABEL, label, 5}};
  CK_OBJECT_HANDLE hPub = 0, hPri = 0;
  ASSERT_EQ(C_GenerateKeyPair(usb_, &m, pub, 2, pri, 3, &hPub, &hPri), CKR_OK);
  // The objects rebuilt from the card's container at the next login.
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  usb_ = open(kUsb);
  // A fresh login is needed after reinitialising, because C_Finalize closed every session.
  ASSERT_EQ(C_Login(usb_, CKU_USER, utf8("40620937"), 8), CKR_OK);
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE find[] = {{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_LABEL, label, 5}};
  ASSERT_EQ(C_FindObjectsInit(usb_, find, 2), CKR_OK);
  // Room for four handles; at least one key carrying the label must be found, and every one found
  // is checked.
  CK_OBJECT_HANDLE found[4];
  CK_ULONG count = 0;
  ASSERT_EQ(C_FindObjects(usb_, found, 4, &count), CKR_OK);
  ASSERT_EQ(C_FindObjectsFinal(usb_), CKR_OK);
  ASSERT_GE(count, 1u);
  struct Flag {
    CK_ATTRIBUTE_TYPE type;
    CK_BBOOL expected;
  };
  const Flag flags[] = {{CKA_SENSITIVE, CK_TRUE},      {CKA_ALWAYS_SENSITIVE, CK_TRUE},
                        {CKA_EXTRACTABLE, CK_FALSE},   {CKA_NEVER_EXTRACTABLE, CK_TRUE},
                        {CKA_SIGN, CK_TRUE},           {CKA_DECRYPT, CK_FALSE},
                        {CKA_DERIVE, CK_FALSE},        {CKA_PRIVATE, CK_TRUE},
                        {CKA_TOKEN, CK_TRUE},          {CKA_LOCAL, CK_TRUE},
                        {CKA_ALWAYS_AUTHENTICATE, CK_FALSE}};
  for (CK_ULONG i = 0; i < count; ++i) {
    for (const Flag& f : flags) {
      // v starts as 0xA5, which is neither CK_TRUE nor CK_FALSE, so a call that writes nothing
      // fails the value check.
      CK_BBOOL v = 0xA5;
      CK_ATTRIBUTE a{f.type, &v, 1};
      EXPECT_EQ(C_GetAttributeValue(usb_, found[i], &a, 1), CKR_OK) << f.type;
      EXPECT_EQ(v, f.expected) << "attribute " << f.type;
    }
  }
}

// What a key's attributes say of its history: a key brought in has never
// been always sensitive nor never extractable, is not local and has no
// known generation; a key made here records what it was made as. Objects
// a session may copy and destroy say so.
TEST_F(AttributeAnswers, KeyHistoryAndObjectRights) {
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE des3 = CKK_DES3;
  // A 24-byte DES3 value whose first byte is 3 and the rest zero, brought in through
  // C_CreateObject and therefore not local.
  CK_BYTE value[24] = {3};
  CK_ATTRIBUTE created[] = {{CKA_CLASS, &secret, sizeof secret},
                            {CKA_KEY_TYPE, &des3, sizeof des3},
                            {CKA_VALUE, value, sizeof value}};
  CK_MECHANISM gen{CKM_DES3_KEY_GEN, nullptr, 0};
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // Sensitive and not extractable from generation on, so this key must report always sensitive and
  // never extractable.
  CK_ATTRIBUTE guarded[] = {{CKA_SENSITIVE, &yes, 1}, {CKA_EXTRACTABLE, &no, 1}};
  CK_MECHANISM pairGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BYTE e[] = {1, 0, 1};
  CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, 3}};
  // The private key is sensitive from generation but is not made unextractable, so it is expected
  // to be always sensitive but not never extractable.
  CK_ATTRIBUTE pri[] = {{CKA_SENSITIVE, &yes, 1}};
  // The same expectations hold on both the software token and the USB token.
  for (const CK_SESSION_HANDLE s : {soft_, usb_}) {
    CK_OBJECT_HANDLE brought = 0, made = 0, madeGuarded = 0, hPub = 0, hPri = 0;
    ASSERT_EQ(C_CreateObject(s, created, 3, &brought), CKR_OK);
    ASSERT_EQ(C_GenerateKey(s, &gen, nullptr, 0, &made), CKR_OK);
    ASSERT_EQ(C_GenerateKey(s, &gen, guarded, 2, &madeGuarded), CKR_OK);
    ASSERT_EQ(C_GenerateKeyPair(s, &pairGen, pub, 2, pri, 1, &hPub, &hPri), CKR_OK);
    const Bytes t{CK_TRUE}, f{CK_FALSE};
    // Turns a CK_ULONG into its bytes in host order, the form in which attribute() returns a
    // mechanism value.
    const auto number = [](CK_ULONG n) {
      return Bytes(reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + sizeof n);
    };
    struct Case {
      CK_OBJECT_HANDLE object;
      CK_ATTRIBUTE_TYPE type;
      Bytes expected;
    };
    const Case cases[] = {
        {brought, CKA_ALWAYS_SENSITIVE, f},
        {brought, CKA_NEVER_EXTRACTABLE, f},
        {brought, CKA_LOCAL, f},
        {brought, CKA_KEY_GEN_MECHANISM, number(CK_UNAVAILABLE_INFORMATION)},
        {brought, CKA_COPYABLE, t},
        {brought, CKA_DESTROYABLE, t},
        {made, CKA_ALWAYS_SENSITIVE, f},
        {made, CKA_NEVER_EXTRACTABLE, f},
        {made, CKA_LOCAL, t},
        {made, CKA_KEY_GEN_MECHANISM, number(CKM_DES3_KEY_GEN)},
        {madeGuarded, CKA_ALWAYS_SENSITIVE, t},
        {madeGuarded, CKA_NEVER_EXTRACTABLE, t},
        {hPri, CKA_ALWAYS_SENSITIVE, t},
        {hPri, CKA_NEVER_EXTRACTABLE, f},
        {hPri, CKA_KEY_GEN_MECHANISM, number(CKM_RSA_PKCS_KEY_PAIR_GEN)},
        {hPub, CKA_KEY_GEN_MECHANISM, number(CKM_RSA_PKCS_KEY_PAIR_GEN)},
        {dataObject(s), CKA_COPYABLE, t},
        {dataObject(s), CKA_DESTROYABLE, t},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(attribute(s, c.object, c.type), c.expected) << "attribute " << std::hex << c.type;
    }
    // A public key has no such history: the attribute is not its.
    CK_BBOOL v = 0;
    CK_ATTRIBUTE a{CKA_ALWAYS_SENSITIVE, &v, 1};
    // CKA_ALWAYS_SENSITIVE belongs to private and secret keys only, so asking a public key for it
    // is an invalid type.
    EXPECT_EQ(C_GetAttributeValue(s, hPub, &a, 1), CKR_ATTRIBUTE_TYPE_INVALID);
  }
}

// SM2 keys in the forms clients read: the curve's DER object identifier
// and the point as a DER OCTET STRING; the point is the key that signs.
TEST_F(AttributeAnswers, Sm2KeysInStandardForms) {
  const Bytes sm2Oid = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
  CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // container keeps the private key on the card and lets it sign; host sets CKA_TOKEN false, so
  // that key stays a session object and is only checked for its encodings.
  CK_ATTRIBUTE container[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}};
  CK_ATTRIBUTE host[] = {{CKA_TOKEN, &no, 1}};
  for (CK_ATTRIBUTE* pri : {container, host}) {
    CK_OBJECT_HANDLE hPub = 0, hPri = 0;
    ASSERT_EQ(C_GenerateKeyPair(usb_, &m, nullptr, 0, pri, pri == container ? 2 : 1, &hPub, &hPri),
              CKR_OK);
    EXPECT_EQ(attribute(usb_, hPub, CKA_EC_PARAMS), sm2Oid);
    EXPECT_EQ(attribute(usb_, hPri, CKA_EC_PARAMS), sm2Oid);
    const Bytes point = attribute(usb_, hPub, CKA_EC_POINT);
    // 67 bytes: the OCTET STRING tag 0x04, length 0x41 (65), then the uncompressed point marker
    // 0x04 followed by X and Y of 32 bytes each.
    ASSERT_EQ(point.size(), 67u);
    EXPECT_EQ(Bytes(point.begin(), point.begin() + 3), (Bytes{0x04, 0x41, 0x04}));
    if (pri == host) continue;
    // The card's signature verifies with the point as OpenSSL decodes it.
    const Bytes data(100, 0x42);
    CK_MECHANISM sm3Sm2{CKM_SM3_ECSM2, nullptr, 0};
    ASSERT_EQ(C_SignInit(usb_, &sm3Sm2, hPri), CKR_OK);
    // 128 bytes are ample for the signature; C_Sign sets n to the length actually written.
    Bytes signature(128);
    CK_ULONG n = signature.size();
    ASSERT_EQ(C_Sign(usb_, const_cast<uint8_t*>(data.data()), data.size(), signature.data(), &n),
              CKR_OK);
    ASSERT_EQ(C_VerifyInit(usb_, &sm3Sm2, hPub), CKR_OK);
    EXPECT_EQ(C_Verify(usb_, const_cast<uint8_t*>(data.data()), data.size(), signature.data(), n),
              CKR_OK);
    // The old raw form X || Y is still taken on input.
    CK_ATTRIBUTE raw{CKA_EC_POINT, const_cast<uint8_t*>(point.data()) + 3, 64};
    CK_OBJECT_HANDLE rawPub = 0;
    // The copy carries the raw point in place of the DER one, so a successful verify with it shows
    // the raw form is decoded to the same key.
    ASSERT_EQ(C_CopyObject(usb_, hPub, &raw, 1, &rawPub), CKR_OK);
    ASSERT_EQ(C_VerifyInit(usb_, &sm3Sm2, rawPub), CKR_OK);
    EXPECT_EQ(C_Verify(usb_, const_cast<uint8_t*>(data.data()), data.size(), signature.data(), n),
              CKR_OK);
  }
}

TEST_F(AttributeAnswers, SlotCountOnAShortList) {
  for (CK_BBOOL present : {CK_FALSE, CK_TRUE}) {
    CK_ULONG all = 0;
    ASSERT_EQ(C_GetSlotList(present, nullptr, &all), CKR_OK);
    ASSERT_GT(all, 0u);
    std::vector<CK_SLOT_ID> list(all, 999);
    // all is at least 1, so all - 1 cannot wrap round and is exactly one entry short.
    CK_ULONG count = all - 1;
    // For both present-only and all slots, a list one entry short fails, count is set to the
    // length needed, and the 999 entries are left unwritten.
    EXPECT_EQ(C_GetSlotList(present, list.data(), &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, all) << int(present);
    EXPECT_EQ(list, std::vector<CK_SLOT_ID>(all, 999));
  }
}

}  // namespace
