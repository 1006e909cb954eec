// The update server's signer for fuzz targets whose input must pass the
// detached-signature check first (the update configuration, the trusted
// site list): its root set as the update trust anchors of the target's
// private root, and each input signed as the server signs its files
// (update_anchor.pem and update_signer.pem beside this file).
#pragma once

#include "velk/registry.h"

#include <openssl/cms.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace fuzzinput {

class UpdateSigner {
 public:
  // Sets HKLM "SOFTWARE\VELK\VELKUKeyManager" "UpdateTrustAnchors".
  UpdateSigner() {
    FILE* file = std::fopen(VELK_FUZZ_SHARED_DIR "/update_signer.pem", "r");
    if (file == nullptr) abort();
    key_ = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    cert_ = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    const std::string anchors = VELK_FUZZ_SHARED_DIR "/update_anchor.pem";
    VELK_HKEY key = nullptr;
    if (key_ == nullptr || cert_ == nullptr ||
        velk_reg_create_key(VELK_HKEY_LOCAL_MACHINE, "SOFTWARE\\VELK\\VELKUKeyManager", VELK_KEY_ALL_ACCESS,
                            &key) != 0 ||
        velk_reg_set_value(key, "UpdateTrustAnchors", VELK_REG_SZ, reinterpret_cast<const uint8_t*>(anchors.c_str()),
                           static_cast<uint32_t>(anchors.size() + 1)) != 0) {
      std::fprintf(stderr, "fuzz: cannot set up the update signer\n");
      abort();
    }
    velk_reg_close_key(key);
  }
  ~UpdateSigner() {
    EVP_PKEY_free(key_);
    X509_free(cert_);
  }
  UpdateSigner(const UpdateSigner&) = delete;
  UpdateSigner& operator=(const UpdateSigner&) = delete;

  // A detached DER CMS signature over the bytes with SHA-256.
  std::vector<uint8_t> Sign(std::span<const uint8_t> bytes) const {
    static const unsigned char kNone = 0;
    BIO* in = BIO_new_mem_buf(bytes.empty() ? &kNone : bytes.data(), static_cast<int>(bytes.size()));
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_BINARY | CMS_DETACHED | CMS_PARTIAL);
    std::vector<uint8_t> der;
    if (in != nullptr && cms != nullptr &&
        CMS_add1_signer(cms, cert_, key_, EVP_sha256(), CMS_BINARY) != nullptr &&
        CMS_final(cms, in, nullptr, CMS_BINARY | CMS_DETACHED) == 1) {
      const int size = i2d_CMS_ContentInfo(cms, nullptr);
      der.resize(size > 0 ? static_cast<size_t>(size) : 0);
      unsigned char* p = der.data();
      if (size <= 0 || i2d_CMS_ContentInfo(cms, &p) != size) der.clear();
    }
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    if (der.empty()) abort();
    return der;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

}  // namespace fuzzinput
