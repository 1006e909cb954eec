// The software provider for fuzz targets (velk_fuzz_target SOFT_PROVIDER):
// registered in the target's private root as an installer registers it,
// and a container whose exchange key pair is the fixed recipient the seeds
// were made for (soft_recipient.pem beside this file, a key and its
// self-signed certificate).
#pragma once

#include "private_key_blob.h"
#include "velk/capi.h"
#include "velk/registry.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzzinput {

inline constexpr char kSoftProvider[] = "Microsoft Enhanced Cryptographic Provider v1.0";

inline void RegisterSoftProvider() {
  const std::string path = std::string(VELK_CAPI_PROVIDER_KEY) + "\\" + kSoftProvider;
  VELK_HKEY key = nullptr;
  const std::string library = VELK_SOFTCSP_LIBRARY;
  const uint8_t type[4] = {PROV_RSA_FULL, 0, 0, 0};
  if (velk_reg_create_key(VELK_HKEY_LOCAL_MACHINE, path.c_str(), VELK_KEY_ALL_ACCESS, &key) != 0 ||
      velk_reg_set_value(key, "Image Path", VELK_REG_SZ, reinterpret_cast<const uint8_t*>(library.c_str()),
                         static_cast<uint32_t>(library.size() + 1)) != 0 ||
      velk_reg_set_value(key, "Type", VELK_REG_DWORD, type, 4) != 0) {
    std::fprintf(stderr, "fuzz: cannot register the software provider\n");
    abort();
  }
  velk_reg_close_key(key);
}

// The recipient's PEM file: its key, then its certificate.
inline FILE* OpenRecipientPem() {
  FILE* file = std::fopen(VELK_FUZZ_SHARED_DIR "/soft_recipient.pem", "r");
  if (file == nullptr) abort();
  return file;
}

// The recipient's certificate, DER.
inline std::vector<uint8_t> RecipientCertificate() {
  FILE* file = OpenRecipientPem();
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  const int size = cert != nullptr ? i2d_X509(cert, nullptr) : 0;
  if (key == nullptr || size <= 0) abort();
  std::vector<uint8_t> der(static_cast<size_t>(size));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  X509_free(cert);
  EVP_PKEY_free(key);
  return der;
}

// A context of the software provider on container `name` (made when
// missing) holding the recipient's key pair as its exchange key.
inline HCRYPTPROV RecipientContainer(const char* name) {
  FILE* file = OpenRecipientPem();
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (key == nullptr) abort();
  const auto blob = velk::capi::PrivateKeyBlobFromKey(key, CALG_RSA_KEYX);
  EVP_PKEY_free(key);
  HCRYPTPROV prov = 0;
  HCRYPTKEY pair = 0;
  if (!blob ||
      (!velk_CryptAcquireContextA(&prov, name, kSoftProvider, PROV_RSA_FULL, 0) &&
       !velk_CryptAcquireContextA(&prov, name, kSoftProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET)) ||
      !velk_CryptImportKey(prov, blob->data(), static_cast<DWORD>(blob->size()), 0, CRYPT_EXPORTABLE, &pair)) {
    std::fprintf(stderr, "fuzz: cannot set up the recipient's container (0x%x)\n", velk_get_last_error());
    abort();
  }
  velk_CryptDestroyKey(pair);
  return prov;
}

}  // namespace fuzzinput
