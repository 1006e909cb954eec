// Session keys wrapped as SIMPLEBLOBs under the container's RSA and SM2
// keys and unwrapped again by the token; malformed blobs refused before any
// copy.
#include "engine_fixture.h"

namespace {

using namespace enginetest;

class SimpleBlobTest : public KeyPairTest {
 protected:
  // Asks for the blob's length with a null buffer, then exports into a buffer of that size and
  // trims it to the length the second call reports; either failing call yields an empty vector,
  // which the size assertions then catch.
  static Bytes Wrap(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTKEY wrapping) {
    DWORD length = 0;
    if (!KivCPExportKey(prov, key, wrapping, SIMPLEBLOB, 0, nullptr, &length)) return {};
    Bytes blob(length);
    if (!KivCPExportKey(prov, key, wrapping, SIMPLEBLOB, 0, blob.data(), &length)) return {};
    blob.resize(length);
    return blob;
  }
  // One block encrypted with the key, without padding.
  static Bytes Encrypted(HCRYPTPROV prov, HCRYPTKEY key) {
    // The same fixed plaintext on every call, so equal outputs can only come from equal keys; an
    // empty vector comes back when encryption fails.
    Bytes data(16, 0x42);
    DWORD length = 16;
    if (!KivCPEncrypt(prov, key, 0, FALSE, 0, data.data(), &length, 16)) return {};
    return data;
  }
};

TEST_F(SimpleBlobTest, WrappedUnderRsaAndSm2AndBackAgain) {
  Script({"pin 1234", "pin 1234", "pin 1234", "pin 1234"});
  struct Case {
    const char* what;
    bool sm2;
    std::size_t size;
  };
  // Expected blob sizes: 140 bytes for the RSA 1024 pair, and 192 bytes for SM2, written as the
  // sum 12 + 164 + 16.
  for (const Case& c : {Case{"RSA 1024", false, 140}, Case{"SM2", true, 12 + 164 + 16}}) {
    SCOPED_TRACE(c.what);
    const HCRYPTPROV prov = c.sm2 ? sm2Prov_ : prov_;
    HCRYPTKEY pair = 0;
    ASSERT_TRUE(KivCPGenKey(prov, c.sm2 ? CALG_SM2_KEYX : AT_KEYEXCHANGE, 0, &pair));
    HCRYPTKEY fixed = 0, session = 0;
    // Generated without CRYPT_EXPORTABLE, so the export that follows must fail with
    // NTE_BAD_KEY_STATE rather than produce a blob.
    ASSERT_TRUE(KivCPGenKey(prov, CALG_SM4, 0, &fixed));
    DWORD length = 0;
    // Cleared first so the expected code can only have come from this export.
    velk_set_last_error(0);
    EXPECT_FALSE(KivCPExportKey(prov, fixed, pair, SIMPLEBLOB, 0, nullptr, &length));
    EXPECT_EQ(velk_get_last_error(), NTE_BAD_KEY_STATE);
    ASSERT_TRUE(KivCPGenKey(prov, CALG_SM4, CRYPT_EXPORTABLE, &session));
    const Bytes blob = Wrap(prov, session, pair);
    ASSERT_EQ(blob.size(), c.size);
    EXPECT_EQ(blob[0], SIMPLEBLOB);
    HCRYPTKEY unwrapped = 0;
    ASSERT_TRUE(KivCPImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), pair, 0,
                               &unwrapped));
    // Encrypting the same block under the unwrapped key and the original session key, then
    // comparing the outputs, shows both hold the same key without reading either key's bytes.
    EXPECT_EQ(Encrypted(prov, unwrapped), Encrypted(prov, session));
  }
}

TEST_F(SimpleBlobTest, MalformedBlobsAreRefused) {
  Script({"pin 1234", "pin 1234"});
  HCRYPTKEY rsa = 0, sm2 = 0, session = 0;
  ASSERT_TRUE(KivCPGenKey(prov_, AT_KEYEXCHANGE, 0, &rsa));
  ASSERT_TRUE(KivCPGenKey(sm2Prov_, CALG_SM2_KEYX, 0, &sm2));
  ASSERT_TRUE(KivCPGenKey(prov_, CALG_SM4, CRYPT_EXPORTABLE, &session));
  const Bytes good = Wrap(prov_, session, rsa);
  ASSERT_EQ(good.size(), 140u);
  struct Case {
    const char* what;
    Bytes blob;
    HCRYPTPROV prov;
    HCRYPTKEY unwrapping;
    DWORD flags;
    std::uint32_t error;
  };
  std::vector<Case> cases;
  cases.push_back({"short by one", Bytes(good.begin(), good.end() - 1), prov_, rsa, 0, NTE_BAD_DATA});
  cases.push_back({"header only", Bytes(good.begin(), good.begin() + 11), prov_, rsa, 0, NTE_BAD_DATA});
  Bytes pairAlgorithm = good;
  pairAlgorithm[4] = 0x00, pairAlgorithm[5] = 0xA4;  // CALG_RSA_KEYX as the key
  cases.push_back({"key-pair algorithm", pairAlgorithm, prov_, rsa, 0, NTE_BAD_ALGID});
  // An untouched RSA blob given to the SM2 pair; the mismatch between blob and unwrapping key is
  // reported as NTE_BAD_ALGID.
  cases.push_back({"RSA blob, SM2 key", good, prov_, sm2, 0, NTE_BAD_ALGID});
  cases.push_back({"unknown flags", good, prov_, rsa, CRYPT_USER_PROTECTED, NTE_BAD_FLAGS});
  // An SM2 blob built by hand: all zero except its first bytes, with a 33-byte body after the
  // first 12 + 164 bytes.
  Bytes sm2Blob(12 + 164 + 33, 0);
  sm2Blob[0] = SIMPLEBLOB, sm2Blob[1] = 2, sm2Blob[4] = 0x22, sm2Blob[5] = 0x66;
  sm2Blob[8] = 0x00, sm2Blob[9] = 0xAE;
  // The length record at offset 12 + 160 matches the 33-byte body, and the import still refuses
  // the blob with NTE_BAD_DATA.
  sm2Blob[12 + 160] = 33;
  cases.push_back({"SM2 cipher of 33 bytes", sm2Blob, sm2Prov_, sm2, 0, NTE_BAD_DATA});
  Bytes sm2Short = sm2Blob;
  sm2Short[12 + 160] = 16;  // the body holds 33 bytes, the record says 16
  cases.push_back({"SM2 record shorter than the body", sm2Short, sm2Prov_, sm2, 0, NTE_BAD_DATA});
  for (const Case& c : cases) {
    // A non-zero sentinel; the last check in the loop shows that a refused import leaves the
    // caller's handle untouched.
    HCRYPTKEY key = 0x99;
    velk_set_last_error(0);
    EXPECT_FALSE(KivCPImportKey(c.prov, c.blob.data(), static_cast<DWORD>(c.blob.size()),
                                c.unwrapping, c.flags, &key))
        << c.what;
    EXPECT_EQ(velk_get_last_error(), c.error) << c.what;
    EXPECT_EQ(key, 0x99u) << c.what;
  }
}

}  // namespace
