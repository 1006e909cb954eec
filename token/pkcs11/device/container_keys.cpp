// Containers and keys: opening (or creating) a container, generating key
// pairs on the card and outside it, exporting public keys, and the
// conversions between the SKF records and the host key records.
#include "device_common.h"

namespace halvex {

using device::Application;
using device::kLogFile;

// ---- conversions ------------------------------------------------------------
namespace {
// Copies the last M bytes of a wider SKF field. For a 64-byte coordinate and a 32-byte record
// field, this copies bytes 32 to 63, dropping the leading bytes; the static_assert rejects a
// source narrower than the target.
template <size_t N, size_t M>
void copyTail(const uint8_t (&from)[N], std::array<uint8_t, M>& to) {
  static_assert(N >= M);
  std::memcpy(to.data(), from + (N - M), M);
}
// Both arrays share the template size N, so a size mismatch between blob and record fails to
// compile rather than truncating.
template <size_t N>
void copyField(const uint8_t (&from)[N], std::array<uint8_t, N>& to) {
  std::memcpy(to.data(), from, N);
}
}  // namespace

// The record is reset first, so the 4-byte exponent copied to offset 252 sits after zeros.
void toRecord(const RSAPUBLICKEYBLOB& blob, RsaPublicKey* key) {
  *key = RsaPublicKey{};
  key->bits = blob.BitLen;
  copyField(blob.Modulus, key->modulus);
  std::memcpy(key->publicExponent.data() + 252, blob.PublicExponent, 4);
}

void toRecord(const RSAPUBLICKEYBLOBEX& blob, RsaPublicKey* key) {
  *key = RsaPublicKey{};
  key->bits = blob.BitLen;
  copyField(blob.Modulus, key->modulus);
  std::memcpy(key->publicExponent.data() + 252, blob.PublicExponent, 4);
}

// Zeroes the whole blob first, then reads the exponent back from offset 252, the inverse of
// toRecord.
void toBlob(const RsaPublicKey& key, RSAPUBLICKEYBLOBEX* blob) {
  std::memset(blob, 0, sizeof *blob);
  blob->BitLen = key.bits;
  std::memcpy(blob->Modulus, key.modulus.data(), sizeof blob->Modulus);
  std::memcpy(blob->PublicExponent, key.publicExponent.data() + 252, 4);
}

void toRecord(const RSAPRIVATEKEYBLOBEX& blob, RsaPrivateKey* key) {
  *key = RsaPrivateKey{};
  key->bits = blob.BitLen;
  copyField(blob.Modulus, key->modulus);
  std::memcpy(key->publicExponent.data() + 252, blob.PublicExponent, 4);
  copyField(blob.PrivateExponent, key->privateExponent);
  copyField(blob.Prime1, key->prime1);
  copyField(blob.Prime2, key->prime2);
  copyField(blob.Prime1Exponent, key->exponent1);
  copyField(blob.Prime2Exponent, key->exponent2);
  copyField(blob.Coefficient, key->coefficient);
}

void toRecord(const ECCPUBLICKEYBLOB& blob, Sm2PublicKey* key) {
  *key = Sm2PublicKey{};
  key->bits = blob.BitLen;
  copyTail(blob.XCoordinate, key->x);
  copyTail(blob.YCoordinate, key->y);
}

// Writes each 32-byte coordinate at offset 32 of the blob field and leaves the leading bytes zero,
// mirroring copyTail in toRecord.
void toBlob(const Sm2PublicKey& key, ECCPUBLICKEYBLOB* blob) {
  std::memset(blob, 0, sizeof *blob);
  blob->BitLen = key.bits;
  std::memcpy(blob->XCoordinate + 32, key.x.data(), 32);
  std::memcpy(blob->YCoordinate + 32, key.y.data(), 32);
}

void toRecord(const ECCPRIVATEKEYBLOB& blob, Sm2PrivateKey* key) {
  *key = Sm2PrivateKey{};
  key->bits = blob.BitLen;
  copyTail(blob.PrivateKey, key->d);
}

// ---- containers ---------------------------------------------------------------
ContainerHandle& ContainerHandle::operator=(ContainerHandle&& other) noexcept {
  // The self-move check matters: without it, close() would release the handles and then copy back
  // nulls.
  if (this != &other) {
    // Closes the handles currently held before taking the other's, so they are not leaked.
    close();
    app_ = other.app_;
    container_ = other.container_;
    other.app_ = nullptr;
    other.container_ = nullptr;
  }
  return *this;
}

void ContainerHandle::reset(HAPPLICATION app, HCONTAINER container) {
  close();
  app_ = app;
  container_ = container;
}

// The container closes before its application, because the container record refers to the
// application's. Nulling both makes a second close, or the destructor, a no-op.
void ContainerHandle::close() {
  if (container_ != nullptr) SKF_CALL(SKF_CloseContainer, container_);
  if (app_ != nullptr) SKF_CALL(SKF_CloseApplication, app_);
  container_ = nullptr;
  app_ = nullptr;
}

// Any container already held is closed first. On every failure path the Application destructor
// closes the application, and only on success is it released into the handle together with the
// container.
uint32_t CII_Kiv_OpenContainer(DEVHANDLE device, const std::string& name,
                               ContainerHandle* container) {
  container->close();
  Application app(device);
  if (app.result() != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_OpenContainer", "SKF_OpenApplication", app.result());
    return app.result();
  }
  // The name is copied into a NUL-terminated mutable buffer because the SKF prototypes take LPSTR.
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  HCONTAINER opened = nullptr;
  uint32_t rc = SKF_CALL(SKF_OpenContainer, app.get(), text.data(), &opened);
  // SAR_CONTAINER_ERR from the open is treated as "not there" and leads to creation; any other
  // open failure is returned unchanged.
  if (rc == SAR_CONTAINER_ERR) {
    rc = SKF_CALL(SKF_CreateContainer, app.get(), text.data(), &opened);
    if (rc != SAR_OK) {
      DEVICE_FAIL("CII_Kiv_OpenContainer", "SKF_CreateContainer", rc);
      return rc;
    }
  } else if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_OpenContainer", "SKF_OpenContainer", rc);
    return rc;
  }
  container->reset(app.release(), opened);
  return SAR_OK;
}

// The handle is left open; it is only logged at WARN, and the result is always SAR_OK.
uint32_t CII_Kiv_CloseContainer(HCONTAINER container) {
  // The callers close their containers with SKF_CloseContainer themselves.
  HLOG_WARN("------------>CII_Kiv_CloseContainer.SKF_CloseContainer",
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(container)));
  return SAR_OK;
}

// ---- key generation -------------------------------------------------------------
uint32_t CII_Kiv_GenRSAKey(HCONTAINER container, uint32_t bits, uint32_t keySpec,
                           RsaPublicKey* publicKey) {
  RSAPUBLICKEYBLOBEX blob{};
  const uint32_t rc = SKF_CALL(SKF_GenRSAKeyPairEx, container, bits, keySpec, &blob);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_GenRSAKey", "SKF_GenRSAKeyPairEx", rc);
    return rc;
  }
  // On failure the early return leaves *publicKey untouched.
  toRecord(blob, publicKey);
  return SAR_OK;
}

uint32_t CII_Kiv_GenECCKey(HCONTAINER container, uint32_t algId, uint32_t keySpec,
                           Sm2PublicKey* publicKey) {
  ECCPUBLICKEYBLOB blob{};
  const uint32_t rc = SKF_CALL(SKF_GenECCKeyPairEx, container, algId, keySpec, &blob);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_GenECCKey", "SKF_GenECCKeyPairEx", rc);
    return rc;
  }
  toRecord(blob, publicKey);
  return SAR_OK;
}

// Conversion happens only on success, so *privateKey is untouched on failure. The private blob is
// wiped either way before the failure is logged.
uint32_t CII_Kiv_GenExtRSAKey(DEVHANDLE device, uint32_t bits, RsaPrivateKey* privateKey) {
  RSAPRIVATEKEYBLOBEX blob{};
  const uint32_t rc = SKF_CALL(SKF_GenExtRSAKey, device, bits, &blob);
  if (rc == SAR_OK) toRecord(blob, privateKey);
  OPENSSL_cleanse(&blob, sizeof blob);
  if (rc != SAR_OK) DEVICE_FAIL("CII_Kiv_GenExtRSAKey", "SKF_GenExtRSAKey", rc);
  return rc;
}

// The pair is always generated with kSm2SignAlgId. Only the private blob is wiped; the public blob
// is not secret.
uint32_t CII_Kiv_GenExtECCKey(DEVHANDLE device, Sm2PublicKey* publicKey,
                              Sm2PrivateKey* privateKey) {
  ECCPUBLICKEYBLOB pub{};
  ECCPRIVATEKEYBLOB pri{};
  const uint32_t rc = SKF_CALL(SKF_GenExtECCKey, device, kSm2SignAlgId, &pub, &pri);
  if (rc == SAR_OK) {
    toRecord(pub, publicKey);
    toRecord(pri, privateKey);
  }
  OPENSSL_cleanse(&pri, sizeof pri);
  if (rc != SAR_OK) DEVICE_FAIL("CII_Kiv_GenExtECCKey", "SKF_GenExtECCKey", rc);
  return rc;
}

// `signing` selects the signature key pair (TRUE) or the encryption key pair (FALSE). The length
// goes in holding the blob's size as the buffer capacity.
uint32_t CII_Kiv_GetRSAPubKey(HCONTAINER container, bool signing, RsaPublicKey* publicKey) {
  RSAPUBLICKEYBLOB blob{};
  ULONG length = sizeof blob;
  const uint32_t rc = SKF_CALL(SKF_ExportPublicKey, container, signing ? TRUE : FALSE,
                               reinterpret_cast<BYTE*>(&blob), &length);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_GetRSAPubKey", "SKF_ExportPublicKey", rc);
    return rc;
  }
  toRecord(blob, publicKey);
  return SAR_OK;
}

// Same sequence as the RSA export, but into an ECC blob whose coordinates toRecord takes from the
// field tails.
uint32_t CII_Kiv_GetECCPubKey(HCONTAINER container, bool signing, Sm2PublicKey* publicKey) {
  ECCPUBLICKEYBLOB blob{};
  ULONG length = sizeof blob;
  const uint32_t rc = SKF_CALL(SKF_ExportPublicKey, container, signing ? TRUE : FALSE,
                               reinterpret_cast<BYTE*>(&blob), &length);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_GetECCPubKey", "SKF_ExportPublicKey", rc);
    return rc;
  }
  toRecord(blob, publicKey);
  return SAR_OK;
}

}  // namespace halvex
