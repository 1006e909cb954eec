// One acquired key container of a named CryptoAPI provider (type 1): key
// generation with certificate requests, certificate and PFX import, and the
// export of public keys and certificates.
#ifndef TESSMOOR_FOUNDATION_CRYPTOAPI_CRYPTO_PROVIDER_H
#define TESSMOOR_FOUNDATION_CRYPTOAPI_CRYPTO_PROVIDER_H

#include "foundation/certificate/public_key_blob.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/support/result_codes.h"
#include "velk/capi.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tessmoor {

class CCryptoProvider {
 public:
  CCryptoProvider() = default;
  CCryptoProvider(const CCryptoProvider&) = delete;
  CCryptoProvider& operator=(const CCryptoProvider&) = delete;
  ~CCryptoProvider();

  // A new container named by a fresh GUID.
  KeyManagerResult CreateByName(const char* providerName);
  // An existing container; an empty container name is the provider's
  // default container.
  KeyManagerResult OpenByName(const char* providerName, const char* containerName);
  // Two-call: *length is the name's length + 1.
  KeyManagerResult GetContainerName(char* out, uint32_t* length);
  HCRYPTPROV GetProvHandle() const { return prov_; }
  // The names it was opened or made with.
  const std::string& ProviderName() const { return providerName_; }
  const std::string& ContainerName() const { return containerName_; }

  // A PKCS#10 request signed by the container's signature key; with
  // generate set, that key is made first (1024 or 2048 bits). Without out
  // *length becomes 4096; out must hold 4096 bytes.
  KeyManagerResult GenCertRequest(bool generate, uint32_t bits, const char* subjectName,
                                  uint8_t* out, uint32_t* length);
  // usage 1: the signature key, anything else the exchange key.
  KeyManagerResult ImportCert(uint32_t usage, const uint8_t* der, uint32_t length);
  KeyManagerResult ImportPfx12(uint32_t ignored, const uint8_t* pfx, uint32_t length,
                               const char* password);
  // usage 1 (signature) or 2 (exchange).
  KeyManagerResult ExportPublicKey(uint32_t usage, RsaPublicKeyPart* record);
  KeyManagerResult ExportCertificate(uint32_t usage, std::unique_ptr<CX509Certificate>& out);

  static std::string _NewContainerName();

 private:
  KeyManagerResult _CreateStoreFromPfx12(const uint8_t* pfx, uint32_t length,
                                         const char* password, VELK_HPFXSTORE* store);
  void Release();

  std::string providerName_;
  std::string containerName_;
  HCRYPTPROV prov_ = 0;
};

}  // namespace tessmoor

#endif
