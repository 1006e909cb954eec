// The CryptoAPI dispatcher over Grisholt and the stand-in engine: provider
// lookup, the inner handles it hands on, errors passed through unchanged,
// dead handles stopped, no lock of its own held during a provider call.
#include "fake_control.h"
#include "public_key_blob.h"
#include "registry_fixture.h"
#include "velk/capi.h"
#include "velk/openssl_owner.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <thread>

namespace {

// The provider every test here acquires; SetUp registers it with type 1.
constexpr char kProvider[] = "Velk Test Provider";
const std::string kProviderKey = std::string(VELK_CAPI_PROVIDER_KEY) + "\\" + kProvider;
// SetUp writes CSPFAKE_LIBRARY as this key's CSPPath.
constexpr char kDeviceStackKey[] =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\VELK CSP v1.0 for TavikTV730";

class DispatcherTest : public regtest::RegistryTest {
 protected:
  // After the registry fixture's setup, this sets CSPPath under kDeviceStackKey, registers
  // kProvider, and clears what fake_ recorded and was told to answer.
  void SetUp() override {
    RegistryTest::SetUp();
    ASSERT_EQ(regtest::setAt(VELK_HKEY_LOCAL_MACHINE, kDeviceStackKey, "CSPPath", VELK_REG_SZ,
                             regtest::sz(CSPFAKE_LIBRARY)),
              0);
    Register(kProvider, GRISHOLT_LIBRARY, 1);
    ASSERT_TRUE(fake_.ok());
    fake_.Reset();
  }

  // Writes the two values looked up for a provider: Image Path as a string and Type as a DWORD.
  static void Register(const std::string& name, const std::string& image, std::uint32_t type) {
    const std::string key = std::string(VELK_CAPI_PROVIDER_KEY) + "\\" + name;
    ASSERT_EQ(regtest::setAt(VELK_HKEY_LOCAL_MACHINE, key.c_str(), "Image Path", VELK_REG_SZ,
                             regtest::sz(image)),
              0);
    ASSERT_EQ(regtest::setAt(VELK_HKEY_LOCAL_MACHINE, key.c_str(), "Type", VELK_REG_DWORD,
                             regtest::dword(type)),
              0);
  }

  // A context whose inner handle is `inner`.
  HCRYPTPROV Acquire(uintptr_t inner) {
    fake_.Answer("AcquireContext", TRUE, 0, inner);
    HCRYPTPROV prov = 0;
    EXPECT_TRUE(velk_CryptAcquireContextA(&prov, "c", kProvider, PROV_RSA_FULL, 0));
    return prov;
  }
  // Key and Hash work like Acquire: the provider's next GenKey or CreateHash returns inner.
  HCRYPTKEY Key(HCRYPTPROV prov, uintptr_t inner) {
    fake_.Answer("GenKey", TRUE, 0, inner);
    HCRYPTKEY key = 0;
    EXPECT_TRUE(velk_CryptGenKey(prov, AT_SIGNATURE, 0, &key));
    return key;
  }
  HCRYPTHASH Hash(HCRYPTPROV prov, uintptr_t inner) {
    fake_.Answer("CreateHash", TRUE, 0, inner);
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(velk_CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
    return hash;
  }
  // The latest recorded call of that name, or a zero-filled call when there is none, so checks on
  // its args fail rather than read past the end.
  CspFakeCall Last(const char* name) const {
    const std::vector<CspFakeCall> calls = fake_.CallsOf(name);
    return calls.empty() ? CspFakeCall{} : calls.back();
  }

  cspfake::FakeControl fake_{CSPFAKE_LIBRARY};
};

TEST_F(DispatcherTest, LookupFailures) {
  // "No Type" is registered and then has its Type value deleted.
  Register("No Type", GRISHOLT_LIBRARY, 1);
  VELK_HKEY key = nullptr;
  ASSERT_EQ(velk_reg_open_key(VELK_HKEY_LOCAL_MACHINE,
                              (std::string(VELK_CAPI_PROVIDER_KEY) + "\\No Type").c_str(),
                              VELK_KEY_ALL_ACCESS, &key),
            0);
  velk_reg_delete_value(key, "Type");
  velk_reg_close_key(key);
  Register("Missing File", root_ + "/nothing.so", 1);
  // VELKPLATFORM_LIBRARY is an existing library file; the case below expects NTE_PROVIDER_DLL_FAIL
  // for it, not a missing-file error.
  Register("No Entries", VELKPLATFORM_LIBRARY, 1);
  // An Image Path stored as binary data is treated like a missing file.
  ASSERT_EQ(regtest::setAt(VELK_HKEY_LOCAL_MACHINE,
                           (std::string(VELK_CAPI_PROVIDER_KEY) + "\\Binary Path").c_str(),
                           "Image Path", VELK_REG_BINARY, regtest::sz(GRISHOLT_LIBRARY)),
            0);
  ASSERT_EQ(regtest::setAt(VELK_HKEY_LOCAL_MACHINE,
                           (std::string(VELK_CAPI_PROVIDER_KEY) + "\\Binary Path").c_str(),
                           "Type", VELK_REG_DWORD, regtest::dword(1)),
            0);
  struct Case {
    const char* provider;
    DWORD type;
    std::uint32_t error;
  };
  // A null name with type 1 finds no default provider, and an unknown name finds no entry.
  // kProvider is type 1, so asking for type 24 does not match.
  const Case cases[] = {
      {nullptr, 1, NTE_PROV_TYPE_NOT_DEF},       {"Unknown", 1, NTE_KEYSET_NOT_DEF},
      {kProvider, 24, NTE_PROV_TYPE_NO_MATCH},   {"No Type", 1, NTE_PROV_TYPE_ENTRY_BAD},
      {"Missing File", 1, NTE_PROV_DLL_NOT_FOUND}, {"Binary Path", 1, NTE_PROV_DLL_NOT_FOUND},
      {"No Entries", 1, NTE_PROVIDER_DLL_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider ? c.provider : "(null)");
    // Each failure must leave the caller's handle as it was, 0x99.
    HCRYPTPROV prov = 0x99;
    velk_set_last_error(0);
    EXPECT_FALSE(velk_CryptAcquireContextA(&prov, "c", c.provider, c.type, 0));
    EXPECT_EQ(velk_get_last_error(), c.error);
    EXPECT_EQ(prov, 0x99u);
  }
  // None of these failures reaches a provider.
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(DispatcherTest, AcquireHandsOnContainerFlagsAndTable) {
  HCRYPTPROV prov = 0;
  // A return of 5 counts as success: any nonzero value is TRUE.
  fake_.Answer("AcquireContext", 5, 0, 0xC1);
  ASSERT_TRUE(velk_CryptAcquireContextA(&prov, "road", kProvider, PROV_RSA_FULL, CRYPT_SILENT));
  EXPECT_NE(prov, 0u);
  EXPECT_NE(prov, 0xC1u);
  const CspFakeCall call = Last("AcquireContext");
  // The arguments as the provider saw them: container name at 1, flags at 2, the dispatch table at
  // 3.
  EXPECT_STREQ(reinterpret_cast<const char*>(call.args[1]), "road");
  EXPECT_EQ(call.args[2], CRYPT_SILENT);
  // The table lives for the call only: checked through a GetProvParam that
  // reaches the provider with the inner handle.
  EXPECT_NE(call.args[3], 0u);
  DWORD length = 0;
  EXPECT_TRUE(velk_CryptGetProvParam(prov, PP_NAME, nullptr, &length, 0));
  EXPECT_EQ(Last("GetProvParam").args[0], 0xC1u);
  EXPECT_TRUE(velk_CryptReleaseContext(prov, 0));
  EXPECT_EQ(Last("ReleaseContext").args[0], 0xC1u);
}

// With CRYPT_DELETEKEYSET nothing stays open, so the handle comes back 0 and releasing it is
// refused with NTE_BAD_UID.
TEST_F(DispatcherTest, DeleteKeysetGivesNoHandle) {
  fake_.Answer("AcquireContext", TRUE, 0, 0);
  HCRYPTPROV prov = 0x77;
  ASSERT_TRUE(velk_CryptAcquireContextA(&prov, "gone", kProvider, PROV_RSA_FULL,
                                        CRYPT_DELETEKEYSET));
  EXPECT_EQ(prov, 0u);
  EXPECT_EQ(Last("AcquireContext").args[2], CRYPT_DELETEKEYSET);
  velk_set_last_error(0);
  EXPECT_FALSE(velk_CryptReleaseContext(prov, 0));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_UID);
}

// Each forwarded call carries the inner context handle at args[0], then the inner key or hash
// handles of that same context.
TEST_F(DispatcherTest, KeysAndHashesReachTheProviderWithTheirOwnContext) {
  const HCRYPTPROV first = Acquire(0xC1);
  const HCRYPTPROV second = Acquire(0xC2);
  const HCRYPTKEY key = Key(second, 0xE2);
  EXPECT_EQ(Last("GenKey").args[0], 0xC2u);
  const HCRYPTHASH hash = Hash(second, 0xA2);
  EXPECT_EQ(Last("CreateHash").args[0], 0xC2u);

  BYTE data[8] = {};
  EXPECT_TRUE(velk_CryptHashData(hash, data, sizeof data, 0));
  EXPECT_EQ(Last("HashData").args[0], 0xC2u);
  EXPECT_EQ(Last("HashData").args[1], 0xA2u);
  DWORD length = sizeof data;
  EXPECT_TRUE(velk_CryptSignHashA(hash, AT_SIGNATURE, "ignored", 0, data, &length));
  EXPECT_EQ(Last("SignHash").args[1], 0xA2u);
  EXPECT_EQ(Last("SignHash").args[3], 0u);  // no description reaches the provider
  // args[4] is the inner handle of the key that checks the signature.
  EXPECT_TRUE(velk_CryptVerifySignatureA(hash, data, 8, key, nullptr, 0));
  EXPECT_EQ(Last("VerifySignature").args[4], 0xE2u);
  EXPECT_TRUE(velk_CryptEncrypt(key, hash, TRUE, 0, data, &length, sizeof data));
  EXPECT_EQ(Last("Encrypt").args[1], 0xE2u);
  EXPECT_EQ(Last("Encrypt").args[2], 0xA2u);
  EXPECT_TRUE(velk_CryptDecrypt(key, 0, TRUE, 0, data, &length));
  // A decrypt with no hash passes 0 in the hash slot.
  EXPECT_EQ(Last("Decrypt").args[2], 0u);
  EXPECT_TRUE(velk_CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &length));
  EXPECT_EQ(Last("ExportKey").args[1], 0xE2u);

  // A key or hash of another context is refused before the provider.
  const HCRYPTKEY foreign = Key(first, 0xE1);
  const std::size_t calls = fake_.Calls().size();
  velk_set_last_error(0);
  EXPECT_FALSE(velk_CryptVerifySignatureA(hash, data, 8, foreign, nullptr, 0));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_KEY);
  EXPECT_FALSE(velk_CryptExportKey(key, foreign, SIMPLEBLOB, 0, nullptr, &length));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_KEY);
  // A key of second is given as the hash key for a hash on first.
  EXPECT_FALSE(velk_CryptCreateHash(first, CALG_SHA1, key, 0, nullptr));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_KEY);
  // The call count is unchanged, so the dispatcher caught every mismatch itself.
  EXPECT_EQ(fake_.Calls().size(), calls);

  EXPECT_TRUE(velk_CryptDestroyHash(hash));
  EXPECT_EQ(Last("DestroyHash").args[1], 0xA2u);
  EXPECT_TRUE(velk_CryptDestroyKey(key));
  EXPECT_EQ(Last("DestroyKey").args[1], 0xE2u);
  EXPECT_TRUE(velk_CryptReleaseContext(first, 0));
  EXPECT_TRUE(velk_CryptReleaseContext(second, 0));
}

TEST_F(DispatcherTest, ProviderErrorsPassUnchanged) {
  const HCRYPTPROV prov = Acquire(0xC1);
  fake_.Answer("GenKey", FALSE, NTE_BAD_ALGID);
  HCRYPTKEY key = 0x55;
  EXPECT_FALSE(velk_CryptGenKey(prov, 0x1234, 0, &key));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_ALGID);
  EXPECT_EQ(key, 0x55u);
  fake_.Answer("GetProvParam", FALSE, ERROR_MORE_DATA);
  DWORD length = 1;
  BYTE byte = 0;
  EXPECT_FALSE(velk_CryptGetProvParam(prov, PP_NAME, &byte, &length, 0));
  EXPECT_EQ(velk_get_last_error(), ERROR_MORE_DATA);
  fake_.Answer("AcquireContext", FALSE, NTE_BAD_KEYSET);
  HCRYPTPROV other = 0;
  EXPECT_FALSE(velk_CryptAcquireContextA(&other, "x", kProvider, PROV_RSA_FULL, 0));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_KEYSET);
  fake_.Answer("ReleaseContext", FALSE, NTE_FAIL);
  EXPECT_FALSE(velk_CryptReleaseContext(prov, 0));
  EXPECT_EQ(velk_get_last_error(), NTE_FAIL);
}

TEST_F(DispatcherTest, DeadHandlesAreStoppedBeforeTheProvider) {
  const HCRYPTPROV prov = Acquire(0xC1);
  const HCRYPTKEY key = Key(prov, 0xE1);
  const HCRYPTHASH hash = Hash(prov, 0xA1);
  // Destroyed before the release, to test a destroyed handle apart from one orphaned by its
  // context.
  const HCRYPTKEY destroyed = Key(prov, 0xE3);
  ASSERT_TRUE(velk_CryptDestroyKey(destroyed));
  ASSERT_TRUE(velk_CryptReleaseContext(prov, 0));
  const std::size_t calls = fake_.Calls().size();
  DWORD length = 0;
  BYTE data[4] = {};
  // Each check clears the last error first, so the expected code must come from the call itself.
  auto check = [&](const char* what, auto call, std::uint32_t error) {
    velk_set_last_error(0);
    EXPECT_FALSE(call()) << what;
    EXPECT_EQ(velk_get_last_error(), error) << what;
  };
  check("released context", [&] { return velk_CryptGetProvParam(prov, PP_NAME, nullptr, &length, 0); }, NTE_BAD_UID);
  check("released twice", [&] { return velk_CryptReleaseContext(prov, 0); }, NTE_BAD_UID);
  // A handle never handed out gives the same NTE_BAD_UID as a released one.
  check("never issued", [&] { return velk_CryptGetProvParam(0x123456, PP_NAME, nullptr, &length, 0); }, NTE_BAD_UID);
  // Releasing a context makes its keys and hashes dead too.
  check("key of released context", [&] { return velk_CryptGetKeyParam(key, KP_ALGID, data, &length, 0); }, NTE_BAD_KEY);
  check("destroyed key", [&] { return velk_CryptDestroyKey(destroyed); }, NTE_BAD_KEY);
  check("hash of released context", [&] { return velk_CryptHashData(hash, data, 4, 0); }, NTE_BAD_HASH);
  // A key handle passed as a hash fails as a bad hash, because handles are checked by kind.
  check("context handle as hash", [&] { return velk_CryptDestroyHash(key); }, NTE_BAD_HASH);
  EXPECT_EQ(fake_.Calls().size(), calls);
}

// A provider call in progress blocks neither other calls nor lookups; a
// release waits for it and only then reaches the provider.
TEST_F(DispatcherTest, NoDispatcherLockDuringProviderCalls) {
  const HCRYPTPROV prov = Acquire(0xC1);
  // GenKey now blocks inside the provider until this hold is lifted below.
  fake_.Hold("GenKey", true);
  HCRYPTKEY key = 0;
  BOOL generated = TRUE;
  std::uint32_t generatorError = 0;  // the last error is the thread's own
  std::thread generator([&] {
    generated = velk_CryptGenKey(prov, AT_SIGNATURE, 0, &key);
    generatorError = velk_get_last_error();
  });
  while (fake_.Waiting("GenKey") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  DWORD length = 0;
  // The same context still answers while GenKey is blocked.
  EXPECT_TRUE(velk_CryptGetProvParam(prov, PP_NAME, nullptr, &length, 0));
  BOOL released = FALSE;
  std::thread releaser([&] { released = velk_CryptReleaseContext(prov, 0); });
  // After 100 ms, the release must still be waiting for GenKey rather than be in the provider.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fake_.CallsOf("ReleaseContext").empty());
  fake_.Hold("GenKey", false);
  generator.join();
  releaser.join();
  EXPECT_TRUE(released);
  // The key came back after its context was retired: dropped again.
  EXPECT_FALSE(generated);
  EXPECT_EQ(generatorError, NTE_BAD_UID);
  // The last two provider calls are destroying the late key and then releasing the context, in
  // that order.
  const std::vector<std::string> names = fake_.Names();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"DestroyKey", "ReleaseContext"}));
}

TEST_F(DispatcherTest, PublicKeyInfoGoesThroughThePublicKeyBlob) {
  const HCRYPTPROV prov = Acquire(0xC1);
  using PkeyPtr = velk::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
  // A 1024-bit RSA key, whose blob is 20 + 128 = 148 bytes.
  const PkeyPtr rsa(EVP_RSA_gen(1024));
  velk::capi::Bytes spki(static_cast<std::size_t>(i2d_PUBKEY(rsa.get(), nullptr)));
  unsigned char* p = spki.data();
  i2d_PUBKEY(rsa.get(), &p);
  // This is the blob the provider is made to export, so a correct export returns spki unchanged.
  const velk::capi::Bytes blob = *velk::capi::PublicKeyBlobFromSpki(spki);

  fake_.Answer("GetUserKey", TRUE, 0, 0xE5);
  fake_.Answer("ExportKey", TRUE);
  // ExportKey succeeds and hands out blob as its data, for the sizing call and the filling call
  // alike.
  fake_.AnswerData("ExportKey", blob);
  DWORD length = 0;
  ASSERT_TRUE(velk_CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr,
                                            &length));
  EXPECT_EQ(length, spki.size());
  // One byte short of the DER size.
  velk::capi::Bytes out(length - 1);
  length = static_cast<DWORD>(out.size());
  EXPECT_FALSE(velk_CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, out.data(),
                                             &length));
  EXPECT_EQ(velk_get_last_error(), ERROR_MORE_DATA);
  EXPECT_EQ(length, spki.size());
  out.resize(length);
  ASSERT_TRUE(velk_CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, out.data(),
                                            &length));
  EXPECT_EQ(out, spki);
  // The key spec is forwarded to GetUserKey as args[1].
  EXPECT_EQ(Last("GetUserKey").args[1], static_cast<uintptr_t>(AT_KEYEXCHANGE));
  // Every user key fetched was destroyed again.
  EXPECT_EQ(fake_.CallsOf("GetUserKey").size(), fake_.CallsOf("DestroyKey").size());

  // A failing export keeps the provider's error and still destroys the key.
  fake_.Answer("ExportKey", FALSE, NTE_BAD_KEY_STATE);
  EXPECT_FALSE(velk_CryptExportPublicKeyInfo(prov, AT_SIGNATURE, X509_ASN_ENCODING, nullptr,
                                             &length));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_KEY_STATE);
  EXPECT_EQ(fake_.CallsOf("GetUserKey").size(), fake_.CallsOf("DestroyKey").size());

  HCRYPTKEY imported = 0;
  fake_.Answer("ImportKey", TRUE, 0, 0xE6);
  ASSERT_TRUE(velk_CryptImportPublicKeyInfo(prov, X509_ASN_ENCODING, spki.data(),
                                            static_cast<DWORD>(spki.size()), &imported));
  // The SPKI is turned back into a blob of the same size before import, with no import key.
  EXPECT_EQ(Last("ImportKey").args[2], blob.size());
  EXPECT_EQ(Last("ImportKey").args[3], 0u);
  EXPECT_TRUE(velk_CryptDestroyKey(imported));
  EXPECT_EQ(Last("DestroyKey").args[1], 0xE6u);

  // The last error is cleared so that the expected code must come from the import.
  velk_set_last_error(0);
  // Three bytes that are no SubjectPublicKeyInfo, refused before any provider import.
  const BYTE junk[3] = {0x30, 0x01, 0x00};
  EXPECT_FALSE(velk_CryptImportPublicKeyInfo(prov, X509_ASN_ENCODING, junk, 3, &imported));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_PUBLIC_KEY);
  EXPECT_TRUE(velk_CryptReleaseContext(prov, 0));
}

}  // namespace
