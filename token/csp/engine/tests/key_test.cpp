// Key objects through Dornfel's exports: generation (flags judged before the
// token), the user keys, public-key blobs out and in, random bytes, owners.
#include "engine_fixture.h"

#include "velk/capi.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace {

using namespace enginetest;

// Reads a little-endian 32-bit word at offset `at`. The top byte is widened to uint32 before the
// shift by 24, because a promoted int shifted that far overflows for bytes of 0x80 and up. The
// blob offsets read with it are 8 for the magic, 12 for the bit length, 16 for the public exponent
// and 20 for the key body.
std::uint32_t ReadLe(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

class KeyTest : public KeyPairTest {
 protected:
  // The container's user key as a blob (empty when it has none).
  Bytes UserBlob(DWORD spec, HCRYPTPROV prov = 0) {
    // A zero prov selects the fixture's RSA container. The handle from KivCPGetUserKey is
    // destroyed once its blob is read, so repeated snapshots leave no key handles open.
    prov = prov != 0 ? prov : prov_;
    HCRYPTKEY key = 0;
    if (!KivCPGetUserKey(prov, spec, &key)) return {};
    Bytes blob = PublicBlob(key);
    KivCPDestroyKey(prov, key);
    return blob;
  }
  // Clears the last error first so that a failure reports its own code. Returns 0 on success,
  // otherwise the error KivCPGenKey left, which the cases compare with NTE_ codes.
  std::uint32_t Generate(ALG_ID algorithm, DWORD flags, HCRYPTKEY* key, HCRYPTPROV prov = 0) {
    velk_set_last_error(0);
    return KivCPGenKey(prov != 0 ? prov : prov_, algorithm, flags, key) ? 0 : velk_get_last_error();
  }
};

TEST_F(KeyTest, GenerationJudgesFlagsBeforeTheToken) {
  struct Case {
    const char* what;
    ALG_ID algorithm;
    DWORD flags;
    std::uint32_t error;
    std::size_t blobSize;  // of the new key's PUBLICKEYBLOB
  };
  // The high word of the flags carries the key length in bits: 0x08000000 asks for 0x0800 = 2048
  // and 0x04000000 for 1024. The expected blob sizes are 20 header bytes plus the modulus or
  // point: 20 + 128 = 148 for 1024 bits, 20 + 256 = 276 for 2048 and 20 + 64 = 84 for SM2.
  const Case cases[] = {
      {"RSA signature, default length", AT_SIGNATURE, 0, 0, 148},
      {"RSA exchange, 2048 bits", AT_KEYEXCHANGE, 0x08000000, 0, 276},
      {"RSA exportable 1024 bits", AT_SIGNATURE, 0x04000000 | CRYPT_EXPORTABLE, 0, 148},
      {"RSA with CRYPT_CREATE_SALT", AT_SIGNATURE, CRYPT_CREATE_SALT, NTE_BAD_FLAGS, 0},
      {"RSA of 4096 bits", AT_SIGNATURE, 0x10000000, NTE_BAD_FLAGS, 0},
      {"RSA of 512 bits", AT_KEYEXCHANGE, 0x02000000, NTE_BAD_FLAGS, 0},
      {"SM2 signature", CALG_SM2_SIGN, 0, 0, 84},
      {"SM2 with an unknown flag", CALG_SM2_KEYX, 0x100, NTE_BAD_FLAGS, 0},
      {"unknown algorithm", CALG_RC4, 0, NTE_BAD_ALGID, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SM2 algorithms run against the fixture's SM2 container and all others against the RSA one,
    // so each refusal is judged on the container it would have changed.
    const HCRYPTPROV prov = c.algorithm == CALG_SM2_SIGN || c.algorithm == CALG_SM2_KEYX ? sm2Prov_ : prov_;
    // Both user keys are read before the call, so a refused generation can be shown to leave them
    // untouched; an empty blob stands for a slot with no key.
    const Bytes before = UserBlob(AT_SIGNATURE, prov);
    const Bytes beforeExchange = UserBlob(AT_KEYEXCHANGE, prov);
    // Queues the PIN answer that a successful generation needs.
    Script({"pin 1234"});
    HCRYPTKEY key = 0;
    EXPECT_EQ(Generate(c.algorithm, c.flags, &key, prov), c.error);
    if (c.error == 0) {
      const Bytes blob = PublicBlob(key);
      EXPECT_EQ(blob.size(), c.blobSize);
      // AT_KEYEXCHANGE and CALG_SM2_KEYX fill the exchange slot, while AT_SIGNATURE and
      // CALG_SM2_SIGN fill the signature slot; the user key is read back from that slot.
      const DWORD spec = c.algorithm == AT_KEYEXCHANGE || c.algorithm == CALG_SM2_KEYX
                             ? AT_KEYEXCHANGE
                             : AT_SIGNATURE;
      Bytes user = UserBlob(spec, prov);
      // The user key reads the same pair (its algorithm word aside).
      ASSERT_EQ(user.size(), blob.size());
      // Bytes 0 to 7 are the blob header, and bytes 4 to 7 of it hold the algorithm. From offset 8
      // on, the magic, bit length, exponent and key body must all match.
      EXPECT_EQ(Bytes(user.begin() + 8, user.end()), Bytes(blob.begin() + 8, blob.end()));
      EXPECT_TRUE(KivCPDestroyKey(prov, key));
    } else {
      // A refused call leaves the container's pairs as they were.
      EXPECT_EQ(UserBlob(AT_SIGNATURE, prov), before);
      EXPECT_EQ(UserBlob(AT_KEYEXCHANGE, prov), beforeExchange);
    }
  }
}

TEST_F(KeyTest, KeyPairsNeedAContainerContext) {
  HCRYPTPROV verify = 0;
  // A verify context has no container to store a key pair in.
  ASSERT_EQ(Acquire(&verify, nullptr, CRYPT_VERIFYCONTEXT), 0u);
  HCRYPTKEY key = 0;
  // Tracing the reader shows that the refusals below send no command to the card.
  sim_.enableTrace(Reader(0));
  // All four pair algorithms are refused with NTE_PERM in this context, before the token is
  // touched.
  for (const ALG_ID algorithm : {ALG_ID{AT_KEYEXCHANGE}, ALG_ID{AT_SIGNATURE}, CALG_SM2_SIGN, CALG_SM2_KEYX})
    EXPECT_EQ(Generate(algorithm, 0, &key, verify), NTE_PERM) << algorithm;
  EXPECT_TRUE(sim_.trace(Reader(0)).empty());
  // Session keys are made in a verify context too.
  EXPECT_EQ(Generate(CALG_SM4, CRYPT_EXPORTABLE, &key, verify), 0u);
  EXPECT_TRUE(KivCPReleaseContext(verify, 0));
  // The release dropped the key.
  velk_set_last_error(0);
  // The last error is cleared first, so the NTE_BAD_KEY below is known to come from this destroy.
  EXPECT_FALSE(KivCPDestroyKey(verify, key));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_KEY);
}

TEST_F(KeyTest, PublicKeyBlobsRoundTripAndReachOpenSsl) {
  // Two PIN answers, one for each generation below.
  Script({"pin 1234", "pin 1234"});
  HCRYPTKEY rsa = 0, sm2 = 0;
  ASSERT_EQ(Generate(AT_KEYEXCHANGE, 0, &rsa), 0u);
  ASSERT_EQ(Generate(CALG_SM2_SIGN, 0, &sm2, sm2Prov_), 0u);
  // Each blob, the SM2 one included, is imported into the RSA context and exported again, and must
  // come back byte for byte.
  for (const HCRYPTKEY key : {rsa, sm2}) {
    const Bytes blob = PublicBlob(key);
    HCRYPTKEY imported = 0;
    ASSERT_TRUE(KivCPImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &imported));
    EXPECT_EQ(PublicBlob(imported), blob);
    EXPECT_TRUE(KivCPDestroyKey(prov_, imported));
  }
  EXPECT_EQ(PublicBlob(sm2).size(), 84u);
  const Bytes blob = PublicBlob(rsa);
  EXPECT_EQ(ReadLe(blob, 16), 65537u);  // the card's exponent
  // Through the platform's CryptoAPI and Grisholt: the same key as OpenSSL
  // reads it.
  VELK_HKEY key = nullptr;
  // Registers the provider name under the platform CryptoAPI provider key, with the Grisholt
  // library as its image and Type 1 stored as a little-endian DWORD. The image length counts the
  // terminating NUL that REG_SZ data carries.
  const std::string providerKey = std::string(VELK_CAPI_PROVIDER_KEY) + "\\LQT Corvane CSP";
  ASSERT_EQ(velk_reg_create_key(VELK_HKEY_LOCAL_MACHINE, providerKey.c_str(), VELK_KEY_ALL_ACCESS,
                                &key),
            0);
  const std::string image = GRISHOLT_LIBRARY;
  const std::uint8_t type[4] = {1, 0, 0, 0};
  velk_reg_set_value(key, "Image Path", VELK_REG_SZ,
                     reinterpret_cast<const std::uint8_t*>(image.c_str()),
                     static_cast<std::uint32_t>(image.size() + 1));
  velk_reg_set_value(key, "Type", VELK_REG_DWORD, type, 4);
  velk_reg_close_key(key);
  ASSERT_EQ(SetDeviceStackText("CSPPath", DORNFEL_LIBRARY), 0);
  HCRYPTPROV prov = 0;
  // PROV_RSA_FULL is provider type 1, the same value written to Type above.
  ASSERT_TRUE(velk_CryptAcquireContextA(&prov, "K", "LQT Corvane CSP", PROV_RSA_FULL, 0));
  DWORD length = 0;
  // Two-call pattern: a null buffer asks for the DER length, and the second call fills a buffer of
  // that size.
  ASSERT_TRUE(velk_CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &length));
  Bytes spki(length);
  ASSERT_TRUE(velk_CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, spki.data(), &length));
  const unsigned char* p = spki.data();
  // d2i_PUBKEY advances the pointer it is given past the parsed bytes, so a copy is passed and
  // spki stays intact for the import below.
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(length));
  ASSERT_NE(pkey, nullptr);
  // 1024 bits is the default RSA length, matching the 148-byte blob of the default generation
  // case.
  EXPECT_EQ(EVP_PKEY_get_bits(pkey), 1024);
  EVP_PKEY_free(pkey);
  HCRYPTKEY back = 0;
  ASSERT_TRUE(velk_CryptImportPublicKeyInfo(prov, X509_ASN_ENCODING, spki.data(), length, &back));
  DWORD blobLength = 0;
  ASSERT_TRUE(velk_CryptExportKey(back, 0, PUBLICKEYBLOB, 0, nullptr, &blobLength));
  Bytes again(blobLength);
  ASSERT_TRUE(velk_CryptExportKey(back, 0, PUBLICKEYBLOB, 0, again.data(), &blobLength));
  // The exchange key read through CryptoAPI and back equals the one generated through the engine
  // export at the start, so both paths reach the same container slot.
  EXPECT_EQ(again, blob);
  EXPECT_TRUE(velk_CryptDestroyKey(back));
  EXPECT_TRUE(velk_CryptReleaseContext(prov, 0));
}

TEST_F(KeyTest, MalformedPublicKeyBlobsAreRefusedBeforeAnyCopy) {
  Script({"pin 1234"});
  HCRYPTKEY rsa = 0;
  ASSERT_EQ(Generate(AT_SIGNATURE, 0, &rsa), 0u);
  const Bytes good = PublicBlob(rsa);
  // A minimal SM2 blob: the type, version 2, an algorithm byte at 5, the magic "ECC1", byte 12 set
  // to 32, and 64 zero bytes of point. That gives 20 + 64 = 84 bytes in all.
  Bytes sm2(84, 0);
  sm2[0] = PUBLICKEYBLOB, sm2[1] = 2, sm2[5] = 0x2E;
  sm2[8] = 'E', sm2[9] = 'C', sm2[10] = 'C', sm2[11] = '1', sm2[12] = 32;
  struct Case {
    const char* what;
    Bytes blob;
    DWORD flags;
    std::uint32_t error;
  };
  // Length cases: 8 bytes stop right after the header, 7 bytes cut inside it, and one byte short
  // leaves a 127-byte body for 1024 bits. Each must fail with NTE_BAD_DATA.
  std::vector<Case> cases = {
      {"header only", Bytes(good.begin(), good.begin() + 8), 0, NTE_BAD_DATA},
      {"short by one", Bytes(good.begin(), good.end() - 1), 0, NTE_BAD_DATA},
      {"seven bytes", Bytes(good.begin(), good.begin() + 7), 0, NTE_BAD_DATA},
      {"SM2 of 83 bytes", Bytes(sm2.begin(), sm2.end() - 1), 0, NTE_BAD_DATA},
      {"unknown flag", good, CRYPT_USER_PROTECTED, NTE_BAD_FLAGS},
  };
  Bytes version = good;
  version[1] = 1;
  cases.push_back({"version 1", version, 0, NTE_BAD_VER});
  Bytes bits = good;
  // Byte 13 is the second byte of the bit length at offset 12, so 0x02 makes it 0x0200 = 512 bits.
  bits[13] = 0x02;  // 512 bits
  // The body is cut to 64 bytes to match the claimed 512 bits, so only the key length itself is
  // refused.
  bits.resize(20 + 64);
  cases.push_back({"512-bit modulus", bits, 0, NTE_BAD_DATA});
  Bytes algorithm = good;
  // Bytes 4 and 5 together form the algorithm id 0x6601, little-endian.
  algorithm[5] = 0x66;
  algorithm[4] = 0x01;  // CALG_DES
  cases.push_back({"session-key algorithm", algorithm, 0, NTE_BAD_ALGID});
  Bytes magic = good;
  // Byte 11 is the last byte of the magic at offset 8; '2' puts the private-key magic RSA2 into a
  // public blob.
  magic[11] = '2';
  cases.push_back({"RSA2 magic", magic, 0, NTE_BAD_DATA});
  for (const Case& c : cases) {
    // The handle is preset to 0x99 so a refusal is seen to leave the caller's output untouched.
    HCRYPTKEY key = 0x99;
    velk_set_last_error(0);
    EXPECT_FALSE(KivCPImportKey(prov_, c.blob.data(), static_cast<DWORD>(c.blob.size()), 0,
                                c.flags, &key))
        << c.what;
    EXPECT_EQ(velk_get_last_error(), c.error) << c.what;
    EXPECT_EQ(key, 0x99u) << c.what;
  }
  HCRYPTKEY sm2Key = 0;
  // The zero-point SM2 blob of full length is accepted, and CRYPT_EXPORTABLE is accepted where
  // CRYPT_USER_PROTECTED is not.
  EXPECT_TRUE(KivCPImportKey(prov_, sm2.data(), 84, 0, CRYPT_EXPORTABLE, &sm2Key));
}

TEST_F(KeyTest, RandomBytesOwnersAndDuplicates) {
  // The buffer holds 65 bytes so the second call can ask for one more than the 64 the first call
  // fills.
  Bytes random(65, 0);
  EXPECT_TRUE(KivCPGenRandom(prov_, 64, random.data()));
  EXPECT_NE(Bytes(random.begin(), random.begin() + 64), Bytes(64, 0));
  velk_set_last_error(0);
  // Asking for 65 bytes fails with NTE_BAD_LEN, so 64 is the largest request shown to be accepted.
  EXPECT_FALSE(KivCPGenRandom(prov_, 65, random.data()));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_LEN);

  HCRYPTKEY session = 0;
  // CRYPT_CREATE_SALT is accepted for a session key, though it is refused for RSA pairs in the
  // generation cases.
  ASSERT_EQ(Generate(CALG_DES, CRYPT_CREATE_SALT, &session), 0u);
  HCRYPTPROV other = 0;
  ASSERT_EQ(Acquire(&other, nullptr, CRYPT_VERIFYCONTEXT), 0u);
  // A key handle belongs to the context that made it: destroy and duplicate through another
  // context fail with NTE_FAIL.
  EXPECT_FALSE(KivCPDestroyKey(other, session));
  EXPECT_EQ(velk_get_last_error(), NTE_FAIL);
  HCRYPTKEY copy = 0;
  EXPECT_FALSE(KivCPDuplicateKey(other, session, nullptr, 0, &copy));
  EXPECT_EQ(velk_get_last_error(), NTE_FAIL);
  DWORD reserved = 0;
  // A non-null reserved pointer is refused with VELK_ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(KivCPDuplicateKey(prov_, session, &reserved, 0, &copy));
  EXPECT_EQ(velk_get_last_error(), VELK_ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(KivCPDuplicateKey(prov_, session, nullptr, 0, &copy));
  // The duplicate is a separate handle: destroying the original leaves it valid, and only its own
  // second destroy fails with NTE_BAD_KEY.
  EXPECT_NE(copy, session);
  EXPECT_TRUE(KivCPDestroyKey(prov_, session));
  EXPECT_TRUE(KivCPDestroyKey(prov_, copy));
  EXPECT_FALSE(KivCPDestroyKey(prov_, copy));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_KEY);
  // A session key has no public-key blob; SIMPLEBLOB is not offered yet.
  ASSERT_EQ(Generate(CALG_SM4, 0, &session), 0u);
  DWORD length = 0;
  // Even a size query with a null buffer is refused.
  EXPECT_FALSE(KivCPExportKey(prov_, session, 0, PUBLICKEYBLOB, 0, nullptr, &length));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_PUBLIC_KEY);
  EXPECT_TRUE(KivCPReleaseContext(other, 0));
}

}  // namespace
