// PFX files from outside (a page's key import) read in memory: their
// certificates enumerate in order, and a certificate whose key came with it
// gets that key in the software provider, where it signs what the
// certificate's public key verifies and is exported only when the import
// allowed it. Nothing is written to a container. The input:
//   password (1 byte): 0 none, 1 empty, 2 "fuzz" (the seeds' own)
//   flags (1 byte): bit 0 CRYPT_EXPORTABLE_PFX
//   the PFX
#include "soft_provider.h"
#include "private_root.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// A SHA-1 signature by the context's exchange key, checked with the
// certificate's public key.
void SignAndCheck(HCRYPTPROV prov, const velk_cert_context* certificate) {
  static const BYTE kData[] = "a page's data";
  HCRYPTHASH hash = 0;
  if (!velk_CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash) || !velk_CryptHashData(hash, kData, sizeof kData, 0))
    abort();
  DWORD length = 0;
  if (!velk_CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &length)) abort();
  std::vector<BYTE> signature(length);
  if (!velk_CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, signature.data(), &length)) abort();
  velk_CryptDestroyHash(hash);
  signature.resize(length);
  std::reverse(signature.begin(), signature.end());  // CryptoAPI keeps it least significant byte first

  uint32_t size = 0;
  const uint8_t* der = velk_cert_encoded(certificate, &size);
  X509* cert = d2i_X509(nullptr, &der, static_cast<long>(size));
  if (cert == nullptr) abort();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool good = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, X509_get0_pubkey(cert)) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), kData, sizeof kData) == 1;
  EVP_MD_CTX_free(ctx);
  X509_free(cert);
  if (!good) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinput::UsePrivateRoot();
  fuzzinput::RegisterSoftProvider();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const char* const kPasswords[] = {nullptr, "", "fuzz", "fuzz"};
  const char* password = kPasswords[data[0] & 3];
  const bool exportable = (data[1] & 1) != 0;
  const VELK_HPFXSTORE store = velk_PFXImportCertStore(data + 2, static_cast<DWORD>(size - 2), password,
                                                       exportable ? CRYPT_EXPORTABLE_PFX : 0);
  if (store == nullptr) return 0;
  const velk_cert_context* certificate = nullptr;
  while ((certificate = velk_PFXEnumCertificates(store, certificate)) != nullptr) {
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL callerFrees = TRUE;
    if (!velk_CryptAcquireCertificatePrivateKey(certificate, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr, &prov, &spec,
                                                &callerFrees))
      continue;
    if (callerFrees || spec != AT_KEYEXCHANGE) abort();  // a PFX key is the store's own
    SignAndCheck(prov, certificate);
    HCRYPTKEY pair = 0;
    if (!velk_CryptGetUserKey(prov, AT_KEYEXCHANGE, &pair)) abort();
    DWORD length = 0;
    if (velk_CryptExportKey(pair, 0, PRIVATEKEYBLOB, 0, nullptr, &length) != (exportable ? TRUE : FALSE)) abort();
    velk_CryptDestroyKey(pair);
  }
  if (!velk_PFXCloseStore(store)) abort();
  return 0;
}
