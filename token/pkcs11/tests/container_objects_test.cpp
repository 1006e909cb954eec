// Objects rebuilt from a USB token's containers: their attributes as real
// clients read them (8-byte integers), handles kept while a container is
// unchanged, tokens of many containers and large certificates, the list of
// container names, and tokens whose application or containers cannot be
// read.
#include "container_objects.h"
#include "key_conversion.h"
#include "device_layer.h"
#include "module_test_support.h"
#include "object_functions.h"
#include "slot_list.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace halvextest;
using namespace halvex;

Bytes stripped(const uint8_t* bytes, size_t size) {
  size_t start = 0;
  while (start < size && bytes[start] == 0) ++start;
  return Bytes(bytes + start, bytes + size);
}

// A certificate-sized value: the card stores whatever bytes it is given.
Bytes certificateOf(size_t size, uint8_t seed) {
  Bytes cert(size);
  for (size_t i = 0; i < size; ++i) cert[i] = static_cast<uint8_t>(seed + i * 7);
  return cert;
}

class Containers : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    session_ = open(kUsb);
    ASSERT_EQ(C_Login(session_, CKU_USER, utf8("40620937"), 8), CKR_OK);
  }
  TOKEN_STRUCT& token() {
    SLOT_LIST* slot = nullptr;
    EXPECT_EQ(CII_GetSlotInfoBySlotId(2, &slot), CKR_OK);
    return *slot->token;
  }
  // Made on the card through the token's own connection (the user is
  // logged in, so the card allows key generation).
  Sm2PublicKey makeSm2(const std::string& name, uint32_t keySpec = 1) {
    ContainerHandle c;
    EXPECT_EQ(CII_Kiv_OpenContainer(token().device, name, &c), 0u);
    Sm2PublicKey pub;
    EXPECT_EQ(CII_Kiv_GenECCKey(c.get(), kSm2SignAlgId, keySpec, &pub), 0u);
    return pub;
  }
  RsaPublicKey makeRsa(const std::string& name) {
    ContainerHandle c;
    EXPECT_EQ(CII_Kiv_OpenContainer(token().device, name, &c), 0u);
    RsaPublicKey pub;
    EXPECT_EQ(CII_Kiv_GenRSAKey(c.get(), 1024, 1, &pub), 0u);
    return pub;
  }
  void importCertificate(const std::string& name, const Bytes& cert, bool signing = true) {
    ContainerHandle c;
    ASSERT_EQ(CII_Kiv_OpenContainer(token().device, name, &c), 0u);
    ASSERT_EQ(SKF_CALL(SKF_ImportCertificate, c.get(), signing ? TRUE : FALSE,
                       const_cast<BYTE*>(cert.data()), static_cast<ULONG>(cert.size())),
              SAR_OK);
  }
  void deleteContainer(const std::string& name) {
    HAPPLICATION app = nullptr;
    char appName[] = "VELK_APP";
    ASSERT_EQ(SKF_CALL(SKF_OpenApplication, token().device, appName, &app), SAR_OK);
    std::string text = name;
    EXPECT_EQ(SKF_CALL(SKF_DeleteContainer, app, text.data()), SAR_OK);
    SKF_CALL(SKF_CloseApplication, app);
  }
  std::vector<CK_OBJECT_HANDLE> find(std::vector<CK_ATTRIBUTE> t = {}) {
    EXPECT_EQ(C_FindObjectsInit(session_, t.data(), t.size()), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> all(64);
    CK_ULONG got = 0;
    EXPECT_EQ(C_FindObjects(session_, all.data(), all.size(), &got), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(session_), CKR_OK);
    all.resize(got);
    return all;
  }
  // The handles of a container's objects: class -> handle, by the name.
  CK_OBJECT_HANDLE objectOf(const std::string& name, CK_OBJECT_CLASS cls, CK_BBOOL sign = CK_TRUE) {
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls},
                                   {VORN_SELF_NAME, const_cast<char*>(name.data()), name.size()}};
    if (cls != CKO_PUBLIC_KEY) t.push_back({CKA_SIGN, &sign, 1});
    const auto found = find(t);
    EXPECT_EQ(found.size(), 1u) << name << " class " << cls;
    return found.empty() ? 0 : found[0];
  }
  Bytes read(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_RV* rv = nullptr) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV r = C_GetAttributeValue(session_, h, &a, 1);
    if (r == CKR_OK && a.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
      Bytes value(a.ulValueLen);
      a.pValue = value.data();
      r = C_GetAttributeValue(session_, h, &a, 1);
      if (rv) *rv = r;
      return value;
    }
    if (rv) *rv = r;
    return {};
  }
  CK_ULONG number(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ULONG value = ~0ul;
    CK_ATTRIBUTE a{type, &value, sizeof value};
    EXPECT_EQ(C_GetAttributeValue(session_, h, &a, 1), CKR_OK);
    EXPECT_EQ(a.ulValueLen, sizeof(CK_ULONG));
    return value;
  }

  CK_SESSION_HANDLE session_ = 0;
};

TEST_F(Containers, RebuiltObjectsCarryTheirContainersKeysAndCertificates) {
  const RsaPublicKey rsa = makeRsa("rsa-one");
  const Bytes bigCert = certificateOf(4000, 3);  // far beyond 2 KB
  importCertificate("rsa-one", bigCert);
  const Sm2PublicKey sm2 = makeSm2("sm2-one", 0);  // an exchange pair, no certificate
  ContainerHandle empty;
  ASSERT_EQ(CII_Kiv_OpenContainer(token().device, "empty", &empty), 0u);
  empty.close();

  EXPECT_EQ(find().size(), 5u);
  EXPECT_NE(errorLog().find("--------->ulConType"), std::string::npos);  // the empty one
  // Found by templates as real clients send them: 8-byte integers.
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  const auto certs = find({{CKA_CLASS, &certClass, sizeof certClass},
                           {CKA_CERTIFICATE_TYPE, &x509, sizeof x509}});
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(read(certs[0], CKA_VALUE), bigCert);
  EXPECT_EQ(read(certs[0], CKA_LABEL), Bytes({'r', 's', 'a', '-', 'o', 'n', 'e'}));
  EXPECT_EQ(read(certs[0], VORN_SELF_NAME), read(certs[0], CKA_LABEL));
  EXPECT_EQ(read(certs[0], CKA_SIGN), Bytes{1});
  EXPECT_EQ(number(certs[0], CKA_CLASS), CKO_CERTIFICATE);

  // RSA: the modulus and exponent without their leading zero bytes on both
  // keys; the private key is sensitive and signs.
  CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsaType = CKK_RSA;
  const auto rsaPrivate = find({{CKA_CLASS, &privClass, sizeof privClass},
                                {CKA_KEY_TYPE, &rsaType, sizeof rsaType}});
  ASSERT_EQ(rsaPrivate.size(), 1u);
  const CK_OBJECT_HANDLE rsaPublic = objectOf("rsa-one", CKO_PUBLIC_KEY);
  const Bytes modulus = stripped(rsa.modulus.data(), rsa.modulus.size());
  EXPECT_EQ(modulus.size(), 128u);
  for (const CK_OBJECT_HANDLE h : {rsaPrivate[0], rsaPublic}) {
    EXPECT_EQ(read(h, CKA_MODULUS), modulus);
    EXPECT_EQ(read(h, CKA_PUBLIC_EXPONENT), Bytes({1, 0, 1}));
    EXPECT_EQ(number(h, CKA_KEY_TYPE), CKK_RSA);
    EXPECT_EQ(read(h, CKA_TOKEN), Bytes{1});
    EXPECT_EQ(read(h, CKA_LOCAL), Bytes{1});
  }
  EXPECT_EQ(read(rsaPrivate[0], CKA_SENSITIVE), Bytes{1});
  EXPECT_EQ(read(rsaPrivate[0], CKA_SIGN), Bytes{1});
  EXPECT_EQ(read(rsaPrivate[0], CKA_DECRYPT), Bytes{0});
  EXPECT_EQ(read(rsaPublic, CKA_VERIFY_RECOVER), Bytes{1});
  EXPECT_EQ(read(rsaPublic, CKA_PRIVATE), Bytes{0});

  // SM2 exchange pair: the public key carries the point in DER, the
  // private key no key value; the private key decrypts and does not sign.
  const CK_OBJECT_HANDLE sm2Public = objectOf("sm2-one", CKO_PUBLIC_KEY);
  const CK_OBJECT_HANDLE sm2Private = objectOf("sm2-one", CKO_PRIVATE_KEY, CK_FALSE);
  Bytes point = {0x04, 0x41, 0x04};
  point.insert(point.end(), sm2.x.data(), sm2.x.data() + 32);
  point.insert(point.end(), sm2.y.data(), sm2.y.data() + 32);
  EXPECT_EQ(read(sm2Public, CKA_EC_POINT), point);
  const Bytes oid(halvex::kSm2CurveOid.begin(), halvex::kSm2CurveOid.end());
  EXPECT_EQ(read(sm2Public, CKA_EC_PARAMS), oid);
  EXPECT_EQ(read(sm2Private, CKA_EC_PARAMS), oid);
  EXPECT_EQ(read(sm2Public, CKA_ENCRYPT), Bytes{1});
  EXPECT_EQ(number(sm2Public, CKA_KEY_TYPE), CKK_EC);
  CK_ATTRIBUTE noPoint{CKA_EC_POINT, nullptr, 0};
  EXPECT_EQ(C_GetAttributeValue(session_, sm2Private, &noPoint, 1), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(noPoint.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(read(sm2Private, CKA_DECRYPT), Bytes{1});
  EXPECT_EQ(read(sm2Private, CKA_SIGN), Bytes{0});

  // Private keys are seen only by the logged-in user.
  ASSERT_EQ(C_Logout(session_), CKR_OK);
  EXPECT_EQ(find().size(), 3u);
  CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
  EXPECT_EQ(C_GetAttributeValue(session_, rsaPrivate[0], &label, 1), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(Containers, RebuiltObjectsLiveOnTheCardOnly) {
  makeSm2("keys");
  const CK_OBJECT_HANDLE pub = objectOf("keys", CKO_PUBLIC_KEY);
  const CK_OBJECT_HANDLE priv = objectOf("keys", CKO_PRIVATE_KEY);
  CK_ATTRIBUTE relabel[] = {{CKA_LABEL, const_cast<char*>("other"), 5}};
  CK_OBJECT_HANDLE copy = 0;
  for (const CK_OBJECT_HANDLE h : {pub, priv}) {
    EXPECT_EQ(C_DestroyObject(session_, h), CKR_FUNCTION_FAILED);
    EXPECT_EQ(C_SetAttributeValue(session_, h, relabel, 1), CKR_FUNCTION_FAILED);
    EXPECT_EQ(C_CopyObject(session_, h, relabel, 1, &copy), CKR_FUNCTION_FAILED);
    // And they say so.
    EXPECT_EQ(read(h, CKA_COPYABLE), Bytes{CK_FALSE});
    EXPECT_EQ(read(h, CKA_DESTROYABLE), Bytes{CK_FALSE});
  }
  EXPECT_EQ(read(pub, CKA_LABEL), Bytes({'k', 'e', 'y', 's'}));
  EXPECT_EQ(find().size(), 2u);
  EXPECT_TRUE(token().tokenObjects.empty());  // nothing went into the store
}

// The handles a rebuild gives: consecutive counter values for a new
// container, the same ones while it is unchanged, whatever its position.
TEST_F(Containers, HandlesStayWithUnchangedContainers) {
  makeRsa("first");
  importCertificate("first", certificateOf(600, 1));
  makeSm2("second");
  importCertificate("second", certificateOf(300, 2));
  const uint32_t counter = token().objectCounter;
  const CK_OBJECT_HANDLE firstPriv = objectOf("first", CKO_PRIVATE_KEY);
  const CK_OBJECT_HANDLE firstPub = objectOf("first", CKO_PUBLIC_KEY);
  const CK_OBJECT_HANDLE firstCert = objectOf("first", CKO_CERTIFICATE);
  EXPECT_EQ(firstPriv, 2 + kHandleStep * (counter + 1));
  EXPECT_EQ(firstPub, firstPriv + kHandleStep);
  EXPECT_EQ(firstCert, firstPub + kHandleStep);
  const CK_OBJECT_HANDLE secondPriv = objectOf("second", CKO_PRIVATE_KEY);
  const CK_OBJECT_HANDLE secondCert = objectOf("second", CKO_CERTIFICATE);
  EXPECT_EQ(token().objectCounter, counter + 6);  // later searches take no numbers

  // A new certificate: the pair keeps its handles, the certificate gets a
  // new one.
  importCertificate("first", certificateOf(700, 9));
  EXPECT_EQ(objectOf("first", CKO_PRIVATE_KEY), firstPriv);
  EXPECT_EQ(objectOf("first", CKO_PUBLIC_KEY), firstPub);
  const CK_OBJECT_HANDLE newCert = objectOf("first", CKO_CERTIFICATE);
  EXPECT_NE(newCert, firstCert);
  EXPECT_EQ(read(newCert, CKA_VALUE), certificateOf(700, 9));
  CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
  EXPECT_EQ(C_GetAttributeValue(session_, firstCert, &label, 1), CKR_OBJECT_HANDLE_INVALID);

  // The first container goes: the second, now listed first, keeps its handles.
  deleteContainer("first");
  EXPECT_EQ(objectOf("second", CKO_PRIVATE_KEY), secondPriv);
  EXPECT_EQ(objectOf("second", CKO_CERTIFICATE), secondCert);
  EXPECT_EQ(find().size(), 3u);
  EXPECT_EQ(C_GetAttributeValue(session_, firstPriv, &label, 1), CKR_OBJECT_HANDLE_INVALID);
}

// More containers than the ten a fixed snapshot would hold: every one gets
// its objects, and the ones after the tenth keep their handles too.
TEST_F(Containers, ATokenWithManyContainers) {
  std::vector<std::string> names;
  for (int i = 0; i < 13; ++i) names.push_back("container-" + std::to_string(i));
  for (const std::string& name : names) makeSm2(name);
  EXPECT_EQ(find().size(), 26u);
  const CK_OBJECT_HANDLE last = objectOf(names.back(), CKO_PUBLIC_KEY);
  deleteContainer(names.front());
  EXPECT_EQ(find().size(), 24u);
  EXPECT_EQ(objectOf(names.back(), CKO_PUBLIC_KEY), last);
  EXPECT_EQ(token().currentContainers.entries.size(), 12u);

  // A restart rebuilds all of them when the token is attached.
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(token().sessionObjects.size(), 24u);
}

// A token inserted while the library runs brings its container objects
// with it when the listing attaches it.
TEST_F(Containers, AnInsertedTokenBringsItsContainerObjects) {
  makeSm2("carried");
  importCertificate("carried", certificateOf(2500, 5));
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  const fs::path file = sim_.tokenFile(reader(0));
  const fs::path away = sim_.dir() / ".away";  // hidden files are no readers
  fs::rename(file, away);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  fs::rename(away, file);
  CK_SLOT_ID slots[5];
  CK_ULONG count = 5;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
  ASSERT_EQ(count, 2u);  // the software token and the USB token
  EXPECT_EQ(slots[1], 2u);
  const OBJECT_LIST& objects = token().sessionObjects;
  ASSERT_EQ(objects.size(), 3u);
  for (const ObjectNode& n : objects) {
    EXPECT_EQ(n.tokenFlag, 1);
    EXPECT_EQ(n.creatingSession, 0u);
    EXPECT_EQ(n.handle % 10, 2u);
  }
  EXPECT_EQ(objects.front().privateFlag, 1);
  EXPECT_EQ(objects.back().attributes.at(1).value, certificateOf(2500, 5));
}

TEST_F(Containers, NamesOfTheContainerList) {
  const auto list = [](std::vector<std::string> names, bool terminated = true) {
    Bytes out;
    for (const std::string& n : names) {
      out.insert(out.end(), n.begin(), n.end());
      out.push_back(0);
    }
    if (terminated) out.push_back(0);
    return out;
  };
  const std::string longest(255, 'a');
  const std::string tooLong(256, 'b');
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<std::string> names;
  } cases[] = {
      {"empty", Bytes{0, 0}, {}},
      {"nothing", Bytes{}, {}},
      {"two", list({"a", "bc"}), {"a", "bc"}},
      {"255 bytes is kept", list({longest, "x"}), {longest, "x"}},
      {"256 bytes is skipped", list({"x", tooLong, "y"}), {"x", "y"}},
      {"unterminated tail", Bytes{'a', 0, 'b', 'c'}, {"a"}},
      {"names after the empty one", Bytes{'a', 0, 0, 'b', 0, 0}, {"a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(CII_ContainerNames(c.bytes), c.names) << c.what;
  EXPECT_NE(errorLog().find("--------->container name too long"), std::string::npos);
}

// A token without the application, or one of whose containers cannot be
// read, is attached with no container objects and an ERROR line; a search
// fails while the container cannot be read and finds it again after.
TEST_F(Containers, UnreadableTokensAreAttachedEmpty) {
  makeSm2("one");
  makeSm2("two");
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  sim_.addFault(reader(0), "answer status 6A91 42");  // the first SKF_OpenContainer
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_TRUE(token().sessionObjects.empty());
  EXPECT_NE(errorLog().find("--------->SKF_OpenContainer"), std::string::npos);
  EXPECT_NE(errorLog().find("------------>CII_RestoreRSAKeyPairsObjects"), std::string::npos);
  session_ = open(kUsb);
  EXPECT_EQ(find().size(), 2u);  // public keys, now that the container reads again
  // An unchanged token is not read again by a search; a new container is a
  // change, and the search that reads the containers fails.
  ASSERT_EQ(C_Login(session_, CKU_USER, utf8("40620937"), 8), CKR_OK);
  makeSm2("three");
  sim_.addFault(reader(0), "answer status 6A91 42");
  EXPECT_EQ(C_FindObjectsInit(session_, nullptr, 0), CKR_GENERAL_ERROR);

  // A factory-fresh token: no application at all, so nothing to read and
  // nothing failed.
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  sim_.insert(reader(0));
  fs::remove(sim_.root() / "error.log");
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_TRUE(token().sessionObjects.empty());
  EXPECT_TRUE(token().tokenObjects.empty());
  EXPECT_EQ(errorLog().find("------------>CII_RestoreRSAKeyPairsObjects"), std::string::npos);
}

}  // namespace
