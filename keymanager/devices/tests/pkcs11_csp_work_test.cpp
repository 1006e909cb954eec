// The PKCS#11 device's key and certificate work through "LQT Corvane CSP"
// on the same emulated token: requests checked and answered with the
// openssl tool, key pairs and PFX files of the authority's side, the
// binding of containers to the token's certificates and the clean-up after
// failures.
#include "devices/tests/p11_csp_token.h"

namespace tessmoor::testing {
namespace {

// 48 hex digits, so 24 bytes: FromHex gives WrappedSessionKey the raw key to encrypt, and Encipher
// passes the same text to openssl enc -K, so the wrapped key and the ciphertext agree.
constexpr char kSessionKeyHex[] = "0123456789ABCDEFFEDCBA98765432100011223344556677";
// Extension files for openssl -extfile: kSign for signing certificates, kExch for key-exchange
// ones, as IssueForKey and TestCa::Issue take them.
constexpr char kSign[] = "keyUsage=critical,digitalSignature,nonRepudiation\n";
constexpr char kExch[] = "keyUsage=critical,keyEncipherment,dataEncipherment\n";

using testkit::Bytes;

// Four bytes, least significant first: 0x0102 appends 02 01 00 00, the byte order of every length
// and algorithm field the tests build into blobs.
void AppendLe32(Bytes& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Two digits per byte; an odd last digit is dropped because the loop needs i + 1 < size, so "ABC"
// gives the single byte 0xAB.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Builds the authority's side with openssl in dir_: session keys wrapped for a request's key,
// triple-DES ciphertexts, key-pair blobs and certificate imports through the device.
class P11Csp : public CspTokenTest {
 protected:
  // The session key wrapped by the RSA key of the request `request`
  // (PKCS#1 v1.5, most significant byte first, as openssl writes it).
  Bytes WrappedSessionKey(const std::string& request) {
    EXPECT_TRUE(testkit::WriteFile(dir_ / "session.key", FromHex(kSessionKeyHex)));
    // The public key comes out of the DER request, then pkeyutl encrypts the 24 key bytes with it;
    // under a 2048-bit request key the result is 256 bytes, which KeyPairBlob and the LRA test
    // check.
    EXPECT_TRUE(testkit::Sh(dir_.path(), "openssl req -inform DER -in " + request + ".req.der -pubkey -noout -out " +
                                             request + ".pub.pem && openssl pkeyutl -encrypt -pubin -inkey " + request +
                                             ".pub.pem -in session.key -out session.wrapped"));
    return File("session.wrapped");
  }
  // `file` enciphered under the session key with triple-DES in CBC mode,
  // a zero IV and PKCS#7 padding.
  Bytes Encipher(const std::string& file) {
    // The IV is given explicitly as zero; enc pads by default, so a 41-byte file becomes 48 bytes.
    EXPECT_TRUE(testkit::Sh(dir_.path(), "openssl enc -des-ede3-cbc -K " + std::string(kSessionKeyHex) +
                                             " -iv 0000000000000000 -in " + file + " -out " + file + ".enc"));
    return File(file + ".enc");
  }
  // The authority's key-pair blob for the signing key of `request`: a new
  // exchange key pair `key`.key.pem (its public key in key.pub.pem) as a
  // private key blob under the session key.
  Bytes KeyPairBlob(const std::string& request, const std::string& key) {
    // A fresh 2048-bit pair: key.pub.pem is kept for IssueForKey, and the MSBLOB private-key blob
    // is what gets enciphered below.
    EXPECT_TRUE(testkit::Sh(dir_.path(), "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key +
                                             ".key.pem && openssl pkey -in " + key + ".key.pem -pubout -out " + key +
                                             ".pub.pem && openssl rsa -in " + key + ".key.pem -outform MSBLOB -out " +
                                             key + ".blob"));
    const Bytes wrapped = WrappedSessionKey(request);
    const Bytes privateKey = Encipher(key + ".blob");
    // Layout: algorithm (4), wrapped length (4), wrapped key, private-key length (4), ciphertext.
    // With 256 wrapped bytes the key sits at 8..263, the length field at 264..267 and the
    // ciphertext starts at 268, the offsets the tests alter.
    Bytes blob;
    AppendLe32(blob, SYM_3DES_CBC);
    AppendLe32(blob, static_cast<uint32_t>(wrapped.size()));
    blob.insert(blob.end(), wrapped.begin(), wrapped.end());
    AppendLe32(blob, static_cast<uint32_t>(privateKey.size()));
    blob.insert(blob.end(), privateKey.begin(), privateKey.end());
    // The fixed offsets used by the tests hold only for a 256-byte wrapped key.
    EXPECT_EQ(wrapped.size(), 256u);
    return blob;
  }
  // `signing` is 1 for a signing certificate and 0 for an exchange one; the DER comes from
  // name.der in dir_.
  KeyManagerResult ImportCertFile(int signing, const std::string& name) {
    const Bytes der = File(name + ".der");
    return device_->ImportCert(KEY_ALG_RSA, signing, der.data(), static_cast<uint32_t>(der.size()));
  }
  // The one name in `after` that is not in `before`.
  static std::string NewName(const std::set<std::string>& before, const std::set<std::string>& after) {
    // On no new name the empty string is returned so later comparisons fail rather than crash;
    // with several, the first in set order is returned after the count check fails.
    std::vector<std::string> added;
    for (const std::string& name : after) {
      if (before.count(name) == 0) added.push_back(name);
    }
    EXPECT_EQ(added.size(), 1u);
    return added.empty() ? std::string() : added.front();
  }
};

// OldSign and OldExch are made through the SKF library directly; the CSP must list exactly those
// two.
TEST_F(P11Csp, RequestInANewContainerAndItsCertificateReplaceOlderSigningContainers) {
  ASSERT_FALSE(RsaContainer("OldSign", false).empty());
  ASSERT_FALSE(RsaContainer("OldExch", true).empty());
  const std::set<std::string> before = CspContainers();
  ASSERT_EQ(before, (std::set<std::string>{"OldSign", "OldExch"}));

  // Length query and argument checks make no container.
  uint32_t length = 0;
  // A length query with no buffer reports 4096, the room the device asks for, not the size of a
  // real request.
  ASSERT_EQ(device_->GenCertRequest(1, KEY_ALG_RSA, 2048, "Holder", nullptr, &length), 0u);
  EXPECT_EQ(length, 4096u);
  Bytes buffer(4096);
  struct Case {
    const char* what;
    int generate;
    uint32_t bits;
    const char* subject;
    uint32_t room;
    bool withLength;
    KeyManagerResult expected;
  };
  // Each case changes one argument from the query above; only "short buffer" gives 4095 bytes of
  // room, one under the 4096 asked for, and must get 4096 back.
  const Case cases[] = {
      {"4096 bits", 1, 4096, "Holder", 4096, true, KMR_BAD_ARGUMENT},
      {"512 bits", 1, 512, "Holder", 4096, true, KMR_BAD_ARGUMENT},
      {"empty subject", 1, 2048, "", 4096, true, KMR_BAD_ARGUMENT},
      {"no length", 1, 2048, "Holder", 4096, false, KMR_BAD_ARGUMENT},
      {"short buffer", 1, 2048, "Holder", 4095, true, KMR_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    length = c.room;
    EXPECT_EQ(device_->GenCertRequest(c.generate, KEY_ALG_RSA, c.bits, c.subject, buffer.data(),
                                      c.withLength ? &length : nullptr),
              c.expected)
        << c.what;
    if (c.expected == KMR_BUFFER_TOO_SMALL) {
      EXPECT_EQ(length, 4096u) << c.what;
    }
  }
  // None of the refused calls left a container behind.
  EXPECT_EQ(CspContainers(), before);

  // Request defaults to a new 2048-bit key pair, so exactly one container appears.
  ASSERT_EQ(Request("holder", "P11 Holder"), 0u);
  const std::string created = NewName(before, CspContainers());
  EXPECT_EQ(created.size(), 36u) << created;
  // -verify checks the request's own signature, so it was signed by the new key.
  EXPECT_TRUE(testkit::Sh(dir_.path(), "openssl req -inform DER -in holder.req.der -verify -noout"));
  EXPECT_NE(
      testkit::ShOut(dir_.path(), "openssl req -inform DER -in holder.req.der -noout -subject").find("P11 Holder"),
      std::string::npos);

  // A certificate of another key is refused and deletes nothing.
  ASSERT_TRUE(Ca().Issue("stranger", "/CN=Stranger", kSign, "", "", "rsa"));
  const Bytes stranger = Ca().File("stranger.der");
  // Three containers: the two old ones and the request's, untouched by the refused import.
  EXPECT_NE(device_->ImportCert(KEY_ALG_RSA, 1, stranger.data(), static_cast<uint32_t>(stranger.size())), 0u);
  EXPECT_EQ(CspContainers().size(), 3u);

  // A signing certificate for the request's public key.
  ASSERT_TRUE(IssueRequest("holder"));
  ASSERT_EQ(ImportCertFile(1, "holder"), 0u);
  // The older signing container is gone; the exchange one stays.
  EXPECT_EQ(BoundCertificates(),
            (std::map<std::string, uint32_t>{{created, KEY_USAGE_SIGN}, {"OldExch", KEY_USAGE_EXCHANGE}}));
  EXPECT_EQ(CspContainers(), (std::set<std::string>{created, "OldExch"}));

  // A request for the bound signing key: no new container, any bit count,
  // the same public key.
  ASSERT_EQ(Request("again", "P11 Holder", 0, 4096), 0u);
  EXPECT_EQ(CspContainers(), (std::set<std::string>{created, "OldExch"}));
  EXPECT_EQ(testkit::ShOut(dir_.path(), "openssl req -inform DER -in again.req.der -pubkey -noout"),
            testkit::ShOut(dir_.path(), "openssl x509 -in holder.pem -pubkey -noout"));
  // The same certificate again: the container keeps it, nothing else goes.
  ASSERT_EQ(ImportCertFile(1, "holder"), 0u);
  EXPECT_EQ(CspContainers(), (std::set<std::string>{created, "OldExch"}));
  // The log names the container that now holds the signing certificate.
  EXPECT_TRUE(LogHolds(KmLog(), "Sign certificate has been imported, the container name is:" + created));

  // A length query releases the request's container all the same: a key
  // pair cannot be imported under it any more.
  ASSERT_EQ(Request("third", "P11 Holder", 0), 0u);
  length = 0;
  ASSERT_EQ(device_->GenCertRequest(0, KEY_ALG_RSA, 2048, "P11 Holder", nullptr, &length), 0u);
  // Sized as header (8), wrapped key (256), length field (4) and 8 bytes of ciphertext; even its
  // zero algorithm field is not reported, only the missing state.
  const Bytes blob(12 + 256 + 8, 0);
  EXPECT_EQ(device_->ImportKeyPair(KEY_ALG_RSA, blob.data(), static_cast<uint32_t>(blob.size())), KMR_MISSING_STATE);
}

// A fresh token without containers: reusing a bound key finds no container, and calls that follow
// a request report no state.
TEST_F(P11Csp, WithoutABoundSigningContainerNothingStarts) {
  Bytes buffer(4096);
  uint32_t length = 4096;
  EXPECT_EQ(device_->GenCertRequest(0, KEY_ALG_RSA, 2048, "Holder", buffer.data(), &length), KMR_CONTAINER_NOT_FOUND);
  const Bytes blob(300, 1);
  EXPECT_EQ(device_->ImportKeyPair(KEY_ALG_RSA, blob.data(), 300), KMR_MISSING_STATE);
  EXPECT_EQ(device_->DecryptLra(blob.data(), 300, buffer.data(), &length), KMR_MISSING_STATE);
  EXPECT_EQ(device_->ImportDualCertAndKeyPair(KEY_ALG_RSA, blob.data(), 300, blob.data(), 300, blob.data(), 300, "p"),
            KMR_MISSING_STATE);
  CSession* session = nullptr;
  // A failed open leaves the out pointer null.
  EXPECT_EQ(device_->OpenSession(KEY_ALG_RSA, KEY_USAGE_SIGN, &session), KMR_CONTAINER_NOT_FOUND);
  EXPECT_EQ(session, nullptr);
  EXPECT_TRUE(CspContainers().empty());
}

TEST_F(P11Csp, AuthorityKeyPairIsImportedAndItsCertificateBound) {
  ASSERT_FALSE(RsaContainer("OldExch", true).empty());
  ASSERT_EQ(Request("holder", "Key Holder"), 0u);
  ASSERT_TRUE(IssueRequest("holder"));
  ASSERT_EQ(ImportCertFile(1, "holder"), 0u);
  // The holder's request container is the only name beside OldExch.
  const std::string signName = NewName({"OldExch"}, CspContainers());
  // The exchange key pair is wrapped for the holder's request key, so only a request for that
  // bound key can open it.
  const Bytes blob = KeyPairBlob("holder", "exch");

  // Checks of the blob; those past the algorithm release the signing
  // container, which the next request for the bound key takes again.
  struct Case {
    const char* what;
    uint32_t type;
    std::function<void(Bytes&)> change;
    KeyManagerResult expected;
  };
  // "type 2" changes only the argument; the others edit a copy of the good blob, field by field.
  const Case cases[] = {
      {"type 2", 2, [](Bytes&) {}, KMR_BAD_ARGUMENT},
      {"AES-128 in ECB", 1,
       [](Bytes& b) {
         // Overwrites the low two bytes of the algorithm field with the identifier the case name
         // gives.
         b[0] = 0x00;
         b[1] = 0x08;
       },
       KMR_BAD_ARGUMENT},
      {"wrapped key of 100", 1,
       [](Bytes& b) {
         // The wrapped-length field says 100 while 256 bytes of wrapped key follow.
         b[4] = 100;
         b[5] = 0;
       },
       KMR_INVALID_DATA},
      {"one byte too long", 1, [](Bytes& b) { b.push_back(0); }, KMR_LENGTH_OUT_OF_RANGE},
      {"one byte short", 1, [](Bytes& b) { b.pop_back(); }, KMR_LENGTH_OUT_OF_RANGE},
      {"key length past the end", 1, [](Bytes& b) { b[8 + 256 + 3] = 0x7F; }, KMR_LENGTH_OUT_OF_RANGE},
  };
  for (const Case& c : cases) {
    // Taken again before every case because, per the comment above, checks past the algorithm
    // release it.
    ASSERT_EQ(Request("bound", "Key Holder", 0), 0u) << c.what;
    Bytes changed = blob;
    c.change(changed);
    EXPECT_EQ(device_->ImportKeyPair(c.type, changed.data(), static_cast<uint32_t>(changed.size())), c.expected)
        << c.what;
  }
  // The last case released the container, so even the good blob finds no state.
  EXPECT_EQ(device_->ImportKeyPair(KEY_ALG_RSA, blob.data(), static_cast<uint32_t>(blob.size())), KMR_MISSING_STATE)
      << "released by the checks past the algorithm";
  EXPECT_EQ(CspContainers(), (std::set<std::string>{signName, "OldExch"}));

  // A private key that does not decipher leaves no new container.
  ASSERT_EQ(Request("bound", "Key Holder", 0), 0u);
  Bytes broken = blob;
  // Byte 268 is the first ciphertext byte; in CBC mode the change garbles the whole first block.
  broken[8 + 256 + 4] ^= 0x5A;  // the blob's header no longer reads
  EXPECT_NE(device_->ImportKeyPair(KEY_ALG_RSA, broken.data(), static_cast<uint32_t>(broken.size())), 0u);
  EXPECT_EQ(CspContainers(), (std::set<std::string>{signName, "OldExch"}));

  ASSERT_EQ(Request("bound", "Key Holder", 0), 0u);
  // The good blob makes one new container, and the import uses up the state, so the same call
  // again reports it missing.
  ASSERT_EQ(device_->ImportKeyPair(KEY_ALG_RSA, blob.data(), static_cast<uint32_t>(blob.size())), 0u);
  const std::string exchName = NewName({signName, "OldExch"}, CspContainers());
  EXPECT_EQ(device_->ImportKeyPair(KEY_ALG_RSA, blob.data(), static_cast<uint32_t>(blob.size())), KMR_MISSING_STATE);

  // Its certificate goes into that container; the older exchange container
  // is deleted, the signing one stays.
  ASSERT_TRUE(IssueForKey("exch", kExch));
  ASSERT_EQ(ImportCertFile(0, "exch"), 0u);
  EXPECT_EQ(BoundCertificates(),
            (std::map<std::string, uint32_t>{{signName, KEY_USAGE_SIGN}, {exchName, KEY_USAGE_EXCHANGE}}));
  EXPECT_EQ(CspContainers(), (std::set<std::string>{signName, exchName}));
  // The container holds the authority's key: its public key is the one
  // the certificate carries.
  CCryptoProvider exchange;
  // Opens the new exchange container by name through the CSP itself.
  ASSERT_EQ(exchange.OpenByName(kCspName, exchName.c_str()), 0u);
  RsaPublicKeyPart record{};
  record.layout = RSA_LAYOUT_PKCS11;
  ASSERT_EQ(exchange.ExportPublicKey(KEY_USAGE_EXCHANGE, &record), 0u);
  // openssl prints the modulus as hex; its 256 bytes (2048 bits) must equal what the token
  // exports.
  const std::string modulus =
      testkit::ShOut(dir_.path(), "openssl rsa -pubin -in exch.pub.pem -modulus -noout | cut -d= -f2");
  EXPECT_EQ(testkit::HexOf(Bytes(record.modulus, record.modulus + 256)), modulus);
}

TEST_F(P11Csp, LraCipherOpensWithTheRequestKey) {
  ASSERT_EQ(Request("holder", "Lra Holder"), 0u);
  const Bytes wrapped = WrappedSessionKey("holder");
  ASSERT_EQ(wrapped.size(), 256u);
  // 41 bytes of text, padded to 48 of ciphertext, so cipherLen is 8 + 256 + 48 = 312 bare and 8 +
  // 268 + 48 = 324 in the simple blob.
  const std::string secret = "The registration authority's answer, 41 b";
  ASSERT_TRUE(testkit::WriteText(dir_ / "secret.txt", secret));
  const Bytes body = Encipher("secret.txt");
  // The wrapped key least significant byte first, bare or in a simple key
  // blob.
  const Bytes reversed(wrapped.rbegin(), wrapped.rend());
  // Twelve header bytes before the reversed key make this head 268 bytes.
  Bytes simpleBlob = {1, 2, 0, 0, 0x03, 0x66, 0, 0, 0x00, 0xA4, 0, 0};
  simpleBlob.insert(simpleBlob.end(), reversed.begin(), reversed.end());
  for (const Bytes& head : {reversed, simpleBlob}) {
    SCOPED_TRACE(head.size());
    Bytes cipher;
    AppendLe32(cipher, SYM_3DES_CBC);
    AppendLe32(cipher, static_cast<uint32_t>(head.size()));
    cipher.insert(cipher.end(), head.begin(), head.end());
    cipher.insert(cipher.end(), body.begin(), body.end());
    const auto cipherLen = static_cast<uint32_t>(cipher.size());
    uint32_t length = 0;
    // The length query returns the whole input's length, an upper bound on the plaintext.
    ASSERT_EQ(device_->DecryptLra(cipher.data(), cipherLen, nullptr, &length), 0u);
    EXPECT_EQ(length, cipherLen);
    // Eight guard bytes of 0xEE past the capacity show any write beyond it.
    Bytes plain(cipherLen + 8, 0xEE);
    length = cipherLen - 1;
    // One byte short: refused, the needed length reported, and nothing written (plain[0] still
    // 0xEE).
    EXPECT_EQ(device_->DecryptLra(cipher.data(), cipherLen, plain.data(), &length), KMR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, cipherLen);
    EXPECT_EQ(plain[0], 0xEE);
    length = cipherLen;
    ASSERT_EQ(device_->DecryptLra(cipher.data(), cipherLen, plain.data(), &length), 0u);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + length), secret);
    // plain[cipherLen] is the first byte past the capacity given.
    EXPECT_EQ(plain[cipherLen], 0xEE) << "nothing past the capacity";
  }
  // Checks of the head, before the token.
  struct Case {
    const char* what;
    uint32_t algorithm;
    uint32_t wrappedLength;
    KeyManagerResult expected;
  };
  const Case cases[] = {{"SM4", SYM_SM4_ECB, 256, KMR_BAD_ARGUMENT},
                        {"wrapped key of 200", SYM_3DES_CBC, 200, KMR_LENGTH_OUT_OF_RANGE},
                        {"wrapped key past the end", SYM_3DES_CBC, 268, KMR_LENGTH_OUT_OF_RANGE}};
  for (const Case& c : cases) {
    Bytes cipher;
    AppendLe32(cipher, c.algorithm);
    AppendLe32(cipher, c.wrappedLength);
    // Header plus 256 filler bytes, 264 in all: 200 is too short, and 268 reaches past the 256
    // bytes after the header.
    cipher.resize(8 + 256, 0x11);
    Bytes plain(cipher.size());
    uint32_t length = static_cast<uint32_t>(plain.size());
    EXPECT_EQ(device_->DecryptLra(cipher.data(), static_cast<uint32_t>(cipher.size()), plain.data(), &length),
              c.expected)
        << c.what;
  }
}

TEST_F(P11Csp, PfxGoesIntoANewContainerAndAFailedOneLeavesNone) {
  ASSERT_TRUE(ExchangeIdentity("pfxid", "Pfx#Pass1"));
  const Bytes pfx = File("pfxid.p12");
  // A null buffer or a zero length is refused; a wrong password fails too, and its container must
  // not remain.
  EXPECT_EQ(device_->ImportPfx12(nullptr, 10, "Pfx#Pass1"), KMR_BAD_ARGUMENT);
  EXPECT_EQ(device_->ImportPfx12(pfx.data(), 0, "Pfx#Pass1"), KMR_BAD_ARGUMENT);
  EXPECT_NE(device_->ImportPfx12(pfx.data(), static_cast<uint32_t>(pfx.size()), "wrong"), 0u);
  EXPECT_TRUE(CspContainers().empty()) << "the failed import's container is deleted";
  ASSERT_EQ(device_->ImportPfx12(pfx.data(), static_cast<uint32_t>(pfx.size()), "Pfx#Pass1"), 0u);
  const std::set<std::string> containers = CspContainers();
  ASSERT_EQ(containers.size(), 1u);
  // One binding, for exchange: ExchangeIdentity issues with key-encipherment usage.
  EXPECT_EQ(BoundCertificates(), (std::map<std::string, uint32_t>{{*containers.begin(), KEY_USAGE_EXCHANGE}}));
  CertificatePtr cert;
  ASSERT_EQ(device_->GetCertObj(0, &cert), 0u);
  uint32_t length = 0;
  // Two calls: the first reports the DER's size, the second fills it.
  ASSERT_EQ(cert->ToBuffer(nullptr, &length), 0u);
  Bytes der(length);
  ASSERT_EQ(cert->ToBuffer(der.data(), &length), 0u);
  EXPECT_EQ(der, File("pfxid.der"));
}

TEST_F(P11Csp, DualImportBindsBothAndRollsBackOnFailure) {
  ASSERT_FALSE(RsaContainer("OldSign", false).empty());
  ASSERT_FALSE(RsaContainer("OldExch", true).empty());
  const std::set<std::string> before = CspContainers();
  ASSERT_TRUE(ExchangeIdentity("dualx", "Dual#Pass"));
  const Bytes pfx = File("dualx.p12");
  const Bytes exch = File("dualx.der");

  // Each failure deletes the request's new container and the exchange one.
  struct Case {
    const char* what;
    uint32_t type;
    bool withPfx;
    const char* password;
    // A zero here only requires that the call fails; the code is not checked.
    KeyManagerResult expected;  // 0: any failure
  };
  const Case cases[] = {
      {"type 2", 2, true, "Dual#Pass", KMR_NOT_SUPPORTED},
      {"no PFX", 1, false, "Dual#Pass", KMR_BAD_ARGUMENT},
      {"empty password", 1, true, "", KMR_BAD_ARGUMENT},
      {"wrong password", 1, true, "Wrong#Pass", 0},
  };
  for (const Case& c : cases) {
    // Every case makes its own request container and signing certificate, so each rollback is
    // compared with `before`.
    ASSERT_EQ(Request("dual", "Dual Holder"), 0u) << c.what;
    ASSERT_TRUE(IssueRequest("dual"));
    const Bytes sign = File("dual.der");
    const KeyManagerResult result = device_->ImportDualCertAndKeyPair(
        c.type, sign.data(), static_cast<uint32_t>(sign.size()), exch.data(), static_cast<uint32_t>(exch.size()),
        c.withPfx ? pfx.data() : nullptr, c.withPfx ? static_cast<uint32_t>(pfx.size()) : 0, c.password);
    if (c.expected != 0) {
      EXPECT_EQ(result, c.expected) << c.what;
    } else {
      EXPECT_NE(result, 0u) << c.what;
    }
    // After any failure both the new containers are gone and the old bindings stay.
    EXPECT_EQ(CspContainers(), before) << c.what;
    EXPECT_EQ(BoundCertificates(),
              (std::map<std::string, uint32_t>{{"OldSign", KEY_USAGE_SIGN}, {"OldExch", KEY_USAGE_EXCHANGE}}))
        << c.what;
  }

  ASSERT_EQ(Request("dual", "Dual Holder"), 0u);
  // The signing container is the one new name; the exchange container is found after the import as
  // the other name.
  const std::string signName = NewName(before, CspContainers());
  ASSERT_TRUE(IssueRequest("dual"));
  const Bytes sign = File("dual.der");
  ASSERT_EQ(device_->ImportDualCertAndKeyPair(KEY_ALG_RSA, sign.data(), static_cast<uint32_t>(sign.size()), exch.data(),
                                              static_cast<uint32_t>(exch.size()), pfx.data(),
                                              static_cast<uint32_t>(pfx.size()), "Dual#Pass"),
            0u);
  const std::set<std::string> after = CspContainers();
  ASSERT_EQ(after.size(), 2u);
  ASSERT_EQ(after.count(signName), 1u);
  std::string exchName;
  for (const std::string& name : after) {
    if (name != signName) exchName = name;
  }
  EXPECT_EQ(BoundCertificates(),
            (std::map<std::string, uint32_t>{{signName, KEY_USAGE_SIGN}, {exchName, KEY_USAGE_EXCHANGE}}));
  // Both providers were released.
  EXPECT_EQ(device_->ImportDualCertAndKeyPair(KEY_ALG_RSA, sign.data(), static_cast<uint32_t>(sign.size()), exch.data(),
                                              static_cast<uint32_t>(exch.size()), pfx.data(),
                                              static_cast<uint32_t>(pfx.size()), "Dual#Pass"),
            KMR_MISSING_STATE);
}

TEST_F(P11Csp, CertificatesFindTheirContainersAcrossTheCsp) {
  ASSERT_FALSE(RsaContainer("OldSign", false).empty());
  ASSERT_EQ(Request("found", "Found Holder"), 0u);
  ASSERT_TRUE(IssueRequest("found"));
  const Bytes blob = KeyPairBlob("found", "foundx");
  // The exchange key goes into a new container; neither new key has its certificate imported yet.
  ASSERT_EQ(device_->ImportKeyPair(KEY_ALG_RSA, blob.data(), static_cast<uint32_t>(blob.size())), 0u);
  ASSERT_TRUE(IssueForKey("foundx", kExch));
  const std::set<std::string> containers = CspContainers();
  // OldSign, the request's container and the exchange container.
  ASSERT_EQ(containers.size(), 3u);
  // A fresh device object holds no provider: both certificates are matched
  // to their keys' containers.
  ASSERT_NO_FATAL_FAILURE(Reconnect());
  const Bytes sign = File("found.der");
  const Bytes exch = File("foundx.der");
  // A type other than 1 is not supported, a missing exchange certificate is refused, and a
  // certificate matching no key fails.
  EXPECT_EQ(device_->ImportDualCert(2, sign.data(), static_cast<uint32_t>(sign.size()), exch.data(),
                                    static_cast<uint32_t>(exch.size())),
            KMR_NOT_SUPPORTED);
  EXPECT_EQ(device_->ImportDualCert(1, sign.data(), static_cast<uint32_t>(sign.size()), nullptr, 0), KMR_BAD_ARGUMENT);
  ASSERT_TRUE(Ca().Issue("nobody", "/CN=Nobody", kSign, "", "", "rsa"));
  const Bytes nobody = Ca().File("nobody.der");
  EXPECT_NE(device_->ImportDualCert(1, nobody.data(), static_cast<uint32_t>(nobody.size()), exch.data(),
                                    static_cast<uint32_t>(exch.size())),
            0u);
  ASSERT_EQ(device_->ImportDualCert(1, sign.data(), static_cast<uint32_t>(sign.size()), exch.data(),
                                    static_cast<uint32_t>(exch.size())),
            0u);
  // The new signing binding replaces OldSign's; each binding's container existed before the
  // reconnect.
  const std::map<std::string, uint32_t> bound = BoundCertificates();
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound.count("OldSign"), 0u);
  std::set<std::string> usages;
  for (const auto& [name, usage] : bound) {
    EXPECT_EQ(containers.count(name), 1u) << name;
    usages.insert(std::to_string(usage));
  }
  // Usages compared as text so the check holds whichever binding carries which value.
  EXPECT_EQ(usages, (std::set<std::string>{"1", "2"}));

  // An exchange certificate imported alone finds its container the same
  // way.
  ASSERT_NO_FATAL_FAILURE(Reconnect());
  // After a second reconnect the exchange certificate alone is matched again and the bindings stay
  // as they were.
  ASSERT_EQ(ImportCertFile(0, "foundx"), 0u);
  EXPECT_EQ(BoundCertificates(), bound);
}

TEST_F(P11Csp, ContainersAreDeletedByNameOrWhenEmpty) {
  ASSERT_FALSE(RsaContainer("Named", false).empty());
  ASSERT_FALSE(RsaContainer("Kept", true).empty());
  // The request's container holds a key but no certificate; the scoped provider below makes one
  // holding nothing, released as it leaves scope.
  ASSERT_EQ(Request("keyonly", "Key Only"), 0u);  // a key without certificate
  {
    CCryptoProvider empty;
    ASSERT_EQ(empty.CreateByName(kCspName), 0u);
  }
  ASSERT_EQ(CspContainers().size(), 4u);
  // An unknown name is refused and deletes nothing.
  EXPECT_NE(device_->DeleteContainer("NoSuchBox", 0), 0u);
  ASSERT_EQ(device_->DeleteContainer("Named", 0), 0u);
  EXPECT_EQ(CspContainers().size(), 3u);
  EXPECT_EQ(CspContainers().count("Named"), 0u);
  // A null name with flag 1 removes the certificate-less containers, both the empty one and the
  // key-only one; Kept, with its certificate, stays.
  ASSERT_EQ(device_->DeleteContainer(nullptr, 1), 0u);
  EXPECT_EQ(CspContainers(), (std::set<std::string>{"Kept"}));
  EXPECT_EQ(BoundCertificates(), (std::map<std::string, uint32_t>{{"Kept", KEY_USAGE_EXCHANGE}}));
}

}  // namespace
}  // namespace tessmoor::testing
