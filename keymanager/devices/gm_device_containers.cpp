// CGMDevice: the token's certificate list, certificate requests, key and
// certificate imports and container deletion.
#include "devices/gm_device.h"

#include "devices/skf_container.h"
#include "devices/length_rule.h"
#include "devices/skf_error.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/crypto/secure_bytes.h"
#include "foundation/support/trace.h"

#include <cstring>
#include <memory>

namespace tessmoor {
namespace {

// Container the request path opens first and, when a new key pair is asked for and it is absent,
// creates; its name becomes the using container on success.
constexpr const char* kRequestContainer = "VELK_ECC_CON";
// The container name another maker's token software uses.
constexpr const char* kOtherMakersContainer = "KOAL_ECC";
// Output length demanded of the caller when the request is for RSA; every other algorithm needs
// exactly one ECCPUBLICKEYBLOB.
constexpr uint32_t kRsaRequestLength = 4096;
// The enveloped key-pair record up to its cipher, which CipherLen bytes follow.
constexpr size_t kKeyPairHeader = offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob.Cipher);
// Offset of the CipherLen field inside the header, read from the caller's bytes without assuming
// any alignment.
constexpr size_t kKeyPairCipherLenAt = offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob.CipherLen);

// The record as the SKF library reads it: the header and CipherLen bytes.
// A shorter record gives 0x81000004 (the library would read past it).
KeyManagerResult CheckKeyPairRecord(const char* tag, std::span<const uint8_t> record) {
  // Stays 0 when the record is shorter than the header; the second test below rejects that case
  // anyway.
  uint32_t cipherLen = 0;
  if (record.size() >= kKeyPairHeader) {
    // memcpy rather than a cast, since the caller's buffer may sit at any address and need not be
    // aligned for a uint32_t.
    std::memcpy(&cipherLen, record.data() + kKeyPairCipherLenAt, sizeof cipherLen);
  }
  // The subtraction runs only once size >= header, so it cannot wrap, and comparing the remainder
  // with cipherLen avoids adding a large CipherLen to the header size. For example, with CipherLen
  // 32 the record must hold at least header + 32 bytes; one byte fewer is rejected.
  if (record.size() < kKeyPairHeader || record.size() - kKeyPairHeader < cipherLen) {
    KM_TRACE_ERROR(tag, "Key pair data length is wrong! ulLen=0x%x",
                   static_cast<uint32_t>(record.size()));
    return KMR_BAD_ARGUMENT;
  }
  return KMR_SUCCESS;
}

// The record's public key (X and Y of the key pair it carries).
Sm2PublicKeyPart RecordPublicKey(std::span<const uint8_t> record) {
  // Only bitLength, X and Y are filled; the rest of the part stays zeroed.
  Sm2PublicKeyPart key{};
  ECCPUBLICKEYBLOB blob{};
  // The public key blob lies inside the header, before the cipher blob, so a record that passed
  // CheckKeyPairRecord covers these bytes; callers must run that check first.
  std::memcpy(&blob, record.data() + offsetof(ENVELOPEDKEYBLOB, PubKey), sizeof blob);
  key.bitLength = blob.BitLen;
  std::memcpy(key.x, blob.XCoordinate, sizeof key.x);
  std::memcpy(key.y, blob.YCoordinate, sizeof key.y);
  return key;
}

// SKF_ImportECCKeyPair on an aligned copy of the record, wiped afterwards.
ULONG ImportKeyPairRecord(const CGMDeviceProxy& proxy, HCONTAINER container,
                          std::span<const uint8_t> record) {
  // The copy outlives the library call, and the library receives a pointer into it rather than
  // into the caller's buffer.
  SecureBytes copy(record);
  return proxy.Call(&SkfEntryPoints::SKF_ImportECCKeyPair, container,
                    reinterpret_cast<PENVELOPEDKEYBLOB>(copy.data()));
}

// A decoded certificate and its public key.
struct DecodedCertificate {
  // Parsed from the caller's DER by Decode; the DER itself is still what gets written to the
  // token.
  CX509Certificate cert;
  // Filled by get_PublicKey; callers use only its SM2 part for comparison.
  PublicKeyBlob key{};
};

// Parses the DER, then takes its public key. It stops at the first failure and returns that
// result, so on failure `out` may hold a parsed certificate with no key.
KeyManagerResult Decode(const char* tag, const uint8_t* der, uint32_t length,
                        DecodedCertificate& out) {
  KeyManagerResult result = out.cert.FromBuffer(der, length);
  if (result != KMR_SUCCESS) {
    KM_TRACE_ERROR(tag, "FromBuffer() failed! ulRes=0x%x", result);
    return result;
  }
  result = out.cert.get_PublicKey(&out.key);
  if (result != KMR_SUCCESS) KM_TRACE_ERROR(tag, "get_PublicKey() failed! ulRes=0x%x", result);
  return result;
}

}  // namespace

// Writes the SM2 public key of the request container into `out` and makes that container the using
// container. With newKeyPair set, a key pair is generated, in the existing container or a newly
// created one; otherwise the existing signing key is exported, falling back to the other container
// name when the first is absent.
KeyManagerResult CGMDevice::GenCertRequest(int newKeyPair, uint32_t keyAlg, uint32_t, const char*,
                                           uint8_t* out, uint32_t* length) {
  static constexpr const char* kTag = "CGMDevice::GenCertRequest";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult result = CheckApplicationOpen(kTag); result != KMR_SUCCESS) {
    return result;
  }
  if (length == nullptr) {
    KM_TRACE_ERROR(kTag, "pulLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // For example, an RSA request needs a 4096-byte buffer, while an SM2 request needs
  // sizeof(ECCPUBLICKEYBLOB).
  const uint32_t needed = keyAlg == KEY_ALG_RSA ? kRsaRequestLength : sizeof(ECCPUBLICKEYBLOB);
  // Any answer from the length check, such as a length query or a buffer that is too small (as its
  // log messages show), is returned before any container is opened or changed.
  if (const auto answered = CheckOutLength(
          LengthLog{kTag, "Return requested length:0x%x", "Buffer is to small! Requested length:0x%x"}, needed, out,
          length)) {
    return *answered;
  }

  // Cleared first so that any failure below leaves no container chosen; later imports then stop
  // with KMR_MISSING_STATE rather than use a stale choice.
  m_usingContainer.clear();
  SkfContainer container(*m_gmProxy);
  std::string name = kRequestContainer;
  ECCPUBLICKEYBLOB key{};
  ULONG rc = container.Open(m_hApplication, name);
  // Decides both whether a missing container is created and, at the branch below, whether a key is
  // generated or exported. An existing container with newKeyPair set gets a fresh key pair.
  bool generate = newKeyPair != 0;
  if (rc == SAR_OK) {
    KM_TRACE(kTag, "SM2 container is exist, try to export the sign public key ...");
  } else if (generate) {
    KM_TRACE(kTag, "SM2 container is not exist, try to create it and generate the sign key pair...");
    rc = container.Create(m_hApplication, name);
    if (rc != SAR_OK) {
      KM_TRACE_ERROR(kTag, "SKF_CreateContainer() failed! ulRes=0x%x", rc);
      return ConvertSkfError(rc);
    }
  } else {
    KM_TRACE(kTag, "Container '%s' is not exist, try to open '%s'...", kRequestContainer,
             kOtherMakersContainer);
    // Only reached when the first container is absent and no key pair is wanted; the using
    // container becomes this name if its key exports.
    name = kOtherMakersContainer;
    rc = container.Open(m_hApplication, name);
    if (rc != SAR_OK) {
      KM_TRACE_ERROR(kTag, "Container '%s' is not exist, ulRes = 0x%x!", kOtherMakersContainer, rc);
      return KMR_CONTAINER_NOT_FOUND;
    }
  }
  if (generate) {
    // The generated public key lands in `key`, the same blob the export branch fills, so both
    // branches end identically.
    rc = m_gmProxy->Call(&SkfEntryPoints::SKF_GenECCKeyPair, container.Handle(), ULONG{SGD_SM2_1},
                         &key);
    if (rc != SAR_OK) {
      KM_TRACE_ERROR(kTag, "SKF_GenECCKeyPair() failed! ulRes=0x%x", rc);
      return ConvertSkfError(rc);
    }
  } else {
    rc = container.Sm2PublicKey(true, &key);
    if (rc != SAR_OK) {
      KM_TRACE_ERROR(kTag, "SKF_ExportPublicKey() failed! ulRes=0x%x", rc);
      return ConvertSkfError(rc);
    }
  }
  // Set only after a key has been obtained, making this container the one ImportKeyPair,
  // ImportCert and the dual imports use.
  m_usingContainer = name;
  KM_TRACE(kTag, "CSR is created! The using container name is '%s'", m_usingContainer.c_str());
  std::memcpy(out, &key, sizeof key);
  *length = sizeof key;
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// Imports an enveloped SM2 key pair into the using container, which must already be chosen, for
// example by GenCertRequest. The record is length-checked before the token is touched.
KeyManagerResult CGMDevice::ImportKeyPair(uint32_t keyAlg, const uint8_t* keyPair, uint32_t length) {
  static constexpr const char* kTag = "CGMDevice::ImportKeyPair";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult result = CheckApplicationOpen(kTag); result != KMR_SUCCESS) {
    return result;
  }
  if (m_usingContainer.empty()) {
    KM_TRACE_ERROR(kTag, "m_csUsingContainer is NULL!");
    return KMR_MISSING_STATE;
  }
  if (keyPair == nullptr || length == 0) {
    KM_TRACE_ERROR(kTag, "pbtData or ulLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (keyAlg != KEY_ALG_SM2) {
    KM_TRACE_ERROR(kTag, "Key pair type is wrong! ulType=0x%x", keyAlg);
    return KMR_NOT_SUPPORTED;
  }
  // Non-empty here, since a null pointer or zero length was rejected above.
  const std::span<const uint8_t> record(keyPair, length);
  if (const KeyManagerResult result = CheckKeyPairRecord(kTag, record); result != KMR_SUCCESS) {
    return result;
  }
  SkfContainer container(*m_gmProxy);
  // No key comparison takes place here: the record goes into whichever container is currently
  // chosen.
  ULONG rc = container.Open(m_hApplication, m_usingContainer);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_OpenContainer() failed! Container:'%s' ulRes=0x%x",
                   m_usingContainer.c_str(), rc);
    return ConvertSkfError(rc);
  }
  rc = ImportKeyPairRecord(*m_gmProxy, container.Handle(), record);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_ImportECCKeyPair() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// Finds the first SM2 container whose signing (signingKey nonzero) or exchange public key equals
// `key`, and writes its name to *name. Containers that fail to open, report their type or export a
// key are skipped. The result mixes KeyManager codes with a raw SKF code from the enumeration.
uint32_t CGMDevice::_GetUsingContainer(const Sm2PublicKeyPart& key, int signingKey,
                                       std::string* name) {
  static constexpr const char* kTag = "CGMDevice::_GetUsingContainer";
  if (name == nullptr) {
    KM_TRACE_ERROR(kTag, "ulConLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (m_hDev == nullptr || m_gmProxy == nullptr || m_hApplication == nullptr) {
    return KMR_MISSING_STATE;
  }
  std::vector<std::string> names;
  const ULONG rc = SkfContainerNames(*m_gmProxy, m_hApplication, &names);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_EnumContainer() failed! ulRes = 0x%x", rc);
    // A raw SKF code, not a KeyManagerResult; OpenUsingContainer converts either kind.
    return rc;
  }
  for (const std::string& candidate : names) {
    KM_TRACE(kTag, "Try to check container:%s...", candidate.c_str());
    SkfContainer container(*m_gmProxy);
    if (const ULONG open = container.Open(m_hApplication, candidate); open != SAR_OK) {
      KM_TRACE_ERROR(kTag, "SKF_OpenContainer() failed! ulRes = 0x%x", open);
      continue;
    }
    ULONG type = 0;
    if (const ULONG got = container.Type(&type); got != SAR_OK) {
      KM_TRACE_ERROR(kTag, "SKF_GetContainerType() failed! ulRes = 0x%x", got);
      continue;
    }
    if (type != KEY_ALG_SM2) {
      KM_TRACE(kTag, "Container type is 0x%x, skip!", type);
      continue;
    }
    ECCPUBLICKEYBLOB containerKey{};
    if (const ULONG exported = container.Sm2PublicKey(signingKey != 0, &containerKey);
        exported != SAR_OK) {
      KM_TRACE_ERROR(kTag, "SKF_ExportPublicKey() failed! ulRes = 0x%x", exported);
      continue;
    }
    // *name is written only on a match, so a failed search leaves it unchanged.
    if (SameSm2Key(key, containerKey)) {
      *name = candidate;
      return KMR_SUCCESS;
    }
    KM_TRACE(kTag, "The public key in certificate is not same as key pair!");
  }
  return KMR_CONTAINER_NOT_FOUND;
}

// Deletes every SM2 container other than `keep`. The return value is that of the last SKF call
// made, which may come from a skipped container; both importing callers ignore it.
uint32_t CGMDevice::_DeleteOldContainer(const std::string& keep) {
  static constexpr const char* kTag = "CGMDevice::_DeleteOldContainer";
  if (m_hDev == nullptr || m_gmProxy == nullptr || m_hApplication == nullptr) {
    return KMR_MISSING_STATE;
  }
  std::vector<std::string> names;
  ULONG rc = SkfContainerNames(*m_gmProxy, m_hApplication, &names);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_EnumContainer() failed! ulRes = 0x%x", rc);
    return rc;
  }
  for (const std::string& name : names) {
    // The kept container is never opened here, so its handle, closed by the callers before this
    // runs, is left alone.
    if (name == keep) continue;
    KM_TRACE(kTag, "Try to check container:%s...", name.c_str());
    SkfContainer container(*m_gmProxy);
    rc = container.Open(m_hApplication, name);
    if (rc != SAR_OK) {
      KM_TRACE_ERROR(kTag, "SKF_OpenContainer() failed! ulRes = 0x%x", rc);
      continue;
    }
    ULONG type = 0;
    rc = container.Type(&type);
    // Closed right after the type is read, before deletion is requested for the same container.
    container.Close();
    if (rc != SAR_OK) {
      KM_TRACE_ERROR(kTag, "SKF_GetContainerType() failed! ulRes = 0x%x", rc);
      continue;
    }
    // Containers of other types are kept.
    if (type != KEY_ALG_SM2) continue;
    // A copy is taken because the library call takes a mutable char pointer.
    std::string text = name;
    rc = m_gmProxy->Call(&SkfEntryPoints::SKF_DeleteContainer, m_hApplication, text.data());
    if (rc != SAR_OK) {
      KM_TRACE_ERROR(kTag, "SKF_DeleteContainer() failed! ulRes = 0x%x", rc);
    } else {
      KM_TRACE(kTag, "Old container:'%s' has been deleted!", name.c_str());
    }
  }
  return rc;
}

// Uses the already chosen container when there is one, with no key check; otherwise searches by
// `key` in the slot that signingKey selects and stores the match as the using container.
KeyManagerResult CGMDevice::OpenUsingContainer(const char* tag, const Sm2PublicKeyPart& key,
                                               int signingKey, SkfContainer& container) {
  if (m_usingContainer.empty()) {
    const uint32_t rc = _GetUsingContainer(key, signingKey, &m_usingContainer);
    if (rc != KMR_SUCCESS) {
      // Keeps the member empty on failure so the next call searches again.
      m_usingContainer.clear();
      KM_TRACE_ERROR(tag, "_GetUsingContainer() failed! ulRes=0x%x", rc);
      // The search can return either an SKF code or a KeyManager code, hence this conversion
      // instead of ConvertSkfError.
      return ConvertSkfOrKeyManagerResult(rc);
    }
  }
  const ULONG rc = container.Open(m_hApplication, m_usingContainer);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(tag, "SKF_OpenContainer() failed! Container:'%s' ulRes=0x%x",
                   m_usingContainer.c_str(), rc);
    return ConvertSkfError(rc);
  }
  return KMR_SUCCESS;
}

// Writes one SM2 certificate to the signing or exchange slot of the using container, after
// checking that its public key equals the key already in that slot. On success, every other SM2
// container is deleted.
KeyManagerResult CGMDevice::ImportCert(uint32_t keyAlg, int signingCert, const uint8_t* der,
                                       uint32_t length) {
  static constexpr const char* kTag = "CGMDevice::ImportCert";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult result = CheckApplicationOpen(kTag); result != KMR_SUCCESS) {
    return result;
  }
  if (der == nullptr || length == 0) {
    KM_TRACE_ERROR(kTag, "pbtData or ulLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (keyAlg != KEY_ALG_SM2) {
    KM_TRACE_ERROR(kTag, "Key pair type is wrong! ulType=0x%x", keyAlg);
    return KMR_NOT_SUPPORTED;
  }
  DecodedCertificate cert;
  if (const KeyManagerResult result = Decode(kTag, der, length, cert); result != KMR_SUCCESS) {
    return result;
  }
  SkfContainer container(*m_gmProxy);
  // When no container is chosen yet, the search itself matches this certificate's key in the slot
  // that signingCert selects.
  if (const KeyManagerResult result = OpenUsingContainer(kTag, cert.key.key.sm2, signingCert, container);
      result != KMR_SUCCESS) {
    return result;
  }
  ULONG rc = SAR_OK;
  ECCPUBLICKEYBLOB containerKey{};
  // Exported again because a container chosen earlier, for example by GenCertRequest, was never
  // compared with this certificate.
  rc = container.Sm2PublicKey(signingCert != 0, &containerKey);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_ExportPublicKey() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  if (!SameSm2Key(cert.key.key.sm2, containerKey)) {
    KM_TRACE_ERROR(kTag, "The public key in certificate is not same as key pair!");
    return KMR_INVALID_DATA;
  }
  rc = m_gmProxy->Call(&SkfEntryPoints::SKF_ImportCertificate, container.Handle(),
                       BOOL{signingCert != 0}, const_cast<BYTE*>(der), ULONG{length});
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_ImportCertificate() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  KM_TRACE(kTag, "%s certificate has imported!", signingCert != 0 ? "Sign" : "Exch");
  // Closed before the sweep so the kept container is not held open while the others are removed.
  container.Close();
  // Result ignored: the certificate is already written, and a failed deletion does not change the
  // return value.
  _DeleteOldContainer(m_usingContainer);
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// Unlike ImportDualCert, this requires the using container to be chosen already, so the key pair
// goes into a known container rather than one found by searching.
KeyManagerResult CGMDevice::ImportDualCertAndKeyPair(uint32_t keyAlg, const uint8_t* signCert,
                                                     uint32_t signCertLen, const uint8_t* exchCert,
                                                     uint32_t exchCertLen, const uint8_t* keyPair,
                                                     uint32_t keyPairLen, const char*) {
  static constexpr const char* kTag = "CGMDevice::ImportDualCertAndKeyPair";
  KM_TRACE_BEGIN(kTag);
  if (m_gmProxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  if (m_hApplication == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hApplication is NULL!");
    return KMR_MISSING_STATE;
  }
  if (m_usingContainer.empty()) {
    KM_TRACE_ERROR(kTag, "m_csUsingContainer is NULL!");
    return KMR_MISSING_STATE;
  }
  if (keyAlg != KEY_ALG_SM2) {
    KM_TRACE_ERROR(kTag, "ulType is wrong! ulType=0x%x", keyAlg);
    return KMR_NOT_SUPPORTED;
  }
  const KeyManagerResult result =
      ImportDual(kTag, signCert, signCertLen, exchCert, exchCertLen, keyPair, keyPairLen, true);
  // On failure ImportDual has already logged the cause, so only success closes the trace.
  if (result == KMR_SUCCESS) KM_TRACE_END(kTag);
  return result;
}

// No using container is needed: ImportDual can choose one by the signing certificate's key.
KeyManagerResult CGMDevice::ImportDualCert(uint32_t keyAlg, const uint8_t* signCert,
                                           uint32_t signCertLen, const uint8_t* exchCert,
                                           uint32_t exchCertLen) {
  static constexpr const char* kTag = "CGMDevice::ImportDualCert";
  KM_TRACE_BEGIN(kTag);
  if (m_gmProxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  if (m_hApplication == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hApplication is NULL!");
    return KMR_MISSING_STATE;
  }
  if (keyAlg != KEY_ALG_SM2) {
    KM_TRACE_ERROR(kTag, "ulType is wrong! ulType=0x%x", keyAlg);
    return KMR_NOT_SUPPORTED;
  }
  const KeyManagerResult result = ImportDual(kTag, signCert, signCertLen, exchCert, exchCertLen, nullptr, 0, false);
  if (result == KMR_SUCCESS) KM_TRACE_END(kTag);
  return result;
}

// Order: validate all inputs, decode both certificates, open the container chosen by the signing
// certificate's key, check the signing key, import the exchange key pair when given, check the
// exchange key, then write the signing certificate and then the exchange one. If the second write
// fails, the first certificate stays on the token.
KeyManagerResult CGMDevice::ImportDual(const char* tag, const uint8_t* signCert,
                                       uint32_t signCertLen, const uint8_t* exchCert,
                                       uint32_t exchCertLen, const uint8_t* keyPairData,
                                       uint32_t keyPairLen, bool withKeyPair) {
  if (signCert == nullptr || signCertLen == 0) {
    KM_TRACE_ERROR(tag, "pbtSignCertData is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (exchCert == nullptr || exchCertLen == 0) {
    KM_TRACE_ERROR(tag, "pbtExchCertData is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (withKeyPair && (keyPairData == nullptr || keyPairLen == 0)) {
    KM_TRACE_ERROR(tag, "pbtKeyPair is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // Zero length when there is no key pair, so a null keyPairData is allowed in that case.
  const std::span<const uint8_t> keyPair(keyPairData, withKeyPair ? keyPairLen : 0);
  if (withKeyPair) {
    if (const KeyManagerResult result = CheckKeyPairRecord(tag, keyPair); result != KMR_SUCCESS) {
      return result;
    }
  }
  DecodedCertificate sign;
  DecodedCertificate exch;
  if (const KeyManagerResult result = Decode(tag, signCert, signCertLen, sign);
      result != KMR_SUCCESS) {
    return result;
  }
  if (const KeyManagerResult result = Decode(tag, exchCert, exchCertLen, exch);
      result != KMR_SUCCESS) {
    return result;
  }
  SkfContainer container(*m_gmProxy);
  // TRUE selects the signing slot both for the search and for the key it compares.
  if (const KeyManagerResult result = OpenUsingContainer(tag, sign.key.key.sm2, TRUE, container);
      result != KMR_SUCCESS) {
    return result;
  }
  ULONG rc = SAR_OK;
  // Both keys are checked before anything is written: the signing key on
  // the token, the exchange key in the record that is about to be imported.
  ECCPUBLICKEYBLOB signKey{};
  rc = container.Sm2PublicKey(true, &signKey);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(tag, "SKF_ExportPublicKey() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  if (!SameSm2Key(sign.key.key.sm2, signKey)) {
    KM_TRACE_ERROR(tag, "The public key in sign certificate is not same as sign key!");
    return KMR_INVALID_DATA;
  }
  if (withKeyPair) {
    // Only X and Y are compared; the bit length in the record is not.
    const Sm2PublicKeyPart recordKey = RecordPublicKey(keyPair);
    if (std::memcmp(recordKey.x, exch.key.key.sm2.x, sizeof recordKey.x) != 0 ||
        std::memcmp(recordKey.y, exch.key.key.sm2.y, sizeof recordKey.y) != 0) {
      KM_TRACE_ERROR(tag, "The public key in exch certificate is not same as exch key!");
      return KMR_INVALID_DATA;
    }
    // After this succeeds the token's exchange key is replaced, even if a later step fails.
    rc = ImportKeyPairRecord(*m_gmProxy, container.Handle(), keyPair);
    if (rc != SAR_OK) {
      KM_TRACE_ERROR(tag, "SKF_ImportECCKeyPair() failed! ulRes=0x%x", rc);
      return ConvertSkfError(rc);
    }
    KM_TRACE(tag, "Exch key pair has imported!");
  }
  ECCPUBLICKEYBLOB exchKey{};
  // Read back from the token: with a key pair this confirms the import, and without one the
  // token's existing exchange key must already match the certificate.
  rc = container.Sm2PublicKey(false, &exchKey);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(tag, "SKF_ExportPublicKey() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  if (!SameSm2Key(exch.key.key.sm2, exchKey)) {
    KM_TRACE_ERROR(tag, "The public key in exch certificate is not same as exch key!");
    return KMR_INVALID_DATA;
  }
  rc = m_gmProxy->Call(&SkfEntryPoints::SKF_ImportCertificate, container.Handle(), BOOL{TRUE},
                       const_cast<BYTE*>(signCert), ULONG{signCertLen});
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(tag, "SKF_ImportCertificate() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  KM_TRACE(tag, "Sign certificate has imported!");
  rc = m_gmProxy->Call(&SkfEntryPoints::SKF_ImportCertificate, container.Handle(), BOOL{FALSE},
                       const_cast<BYTE*>(exchCert), ULONG{exchCertLen});
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(tag, "SKF_ImportCertificate() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  KM_TRACE(tag, "Exch certificate has imported!");
  container.Close();
  // Result ignored, as in ImportCert.
  _DeleteOldContainer(m_usingContainer);
  return KMR_SUCCESS;
}

// A null pointer gives KMR_MISSING_STATE and leaves the list untouched; otherwise the certificate
// goes to AppendCertificateOnce.
KeyManagerResult CGMDevice::_AppendCertObj(CertificatePtr cert, std::vector<CertificatePtr>& list) {
  if (!cert) {
    KM_TRACE_ERROR("CGMDevice::_AppendCertObj", "pCertObj is NULL!");
    return KMR_MISSING_STATE;
  }
  AppendCertificateOnce(std::move(cert), list);
  return KMR_SUCCESS;
}

// Counts the certificates in the signing and exchange slots of every container, caching the
// certificates in the base. A non-empty cache is answered directly unless forceReread is set; an
// empty cache is always rebuilt by reading the token.
KeyManagerResult CGMDevice::GetCertCount(uint32_t* count, int forceReread) {
  static constexpr const char* kTag = "CGMDevice::GetCertCount";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult result = CheckApplicationOpen(kTag); result != KMR_SUCCESS) {
    return result;
  }
  if (count == nullptr) {
    KM_TRACE_ERROR(kTag, "pulCount is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // A copy, so clearing the cache below cannot affect this check.
  const std::vector<CertificatePtr> cached = Certificates();
  if (!cached.empty() && forceReread == FALSE) {
    *count = static_cast<uint32_t>(cached.size());
    KM_TRACE(kTag, "Return certificate count:0x%x", *count);
    return KMR_SUCCESS;
  }
  // Cleared before enumerating, so a failed enumeration leaves an empty cache and the next call
  // reads the token again.
  ClearCertificates();
  std::vector<std::string> names;
  ULONG rc = SkfContainerNames(*m_gmProxy, m_hApplication, &names);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_EnumContainer() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  std::vector<CertificatePtr> list;
  for (const std::string& name : names) {
    KM_TRACE(kTag, "Open container:%s...", name.c_str());
    SkfContainer container(*m_gmProxy);
    rc = container.Open(m_hApplication, name);
    if (rc != SAR_OK) {
      KM_TRACE_ERROR(kTag, "SKF_OpenContainer() failed! ulRes=0x%x", rc);
      continue;
    }
    // Both slots are tried in every container; an empty or unreadable slot is skipped rather than
    // ending the scan.
    for (const bool signing : {true, false}) {
      std::vector<uint8_t> der;
      rc = container.Certificate(signing, &der);
      if (rc != SAR_OK) {
        KM_TRACE_ERROR(kTag, "SKF_ExportCertificate() with bSignCert=0x%x failed! ulRes=0x%x",
                       signing ? 1u : 0u, rc);
        continue;
      }
      auto cert = std::make_shared<CX509Certificate>();
      const KeyManagerResult decoded = cert->FromBuffer(der.data(), static_cast<uint32_t>(der.size()));
      if (decoded != KMR_SUCCESS) {
        KM_TRACE_ERROR(kTag, "FromBuffer() with failed! ulRes=0x%x", decoded);
        continue;
      }
      // Tags each certificate with this device's provider name and the container it came from.
      cert->set_ProviderInfo(m_cspName.c_str(), name.c_str());
      KM_TRACE(kTag, "%s certificate has found!", signing ? "Sign" : "Exch");
      _AppendCertObj(std::move(cert), list);
    }
  }
  *count = static_cast<uint32_t>(list.size());
  // *count was taken from the list before this move, which leaves `list` in an unspecified state.
  ReplaceCertificates(std::move(list));
  KM_TRACE(kTag, "Certificate count:0x%x", *count);
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// Deletes the named container first, when a name is given, and returns at once if that fails. With
// alsoEmpty set, it then deletes every container in which neither certificate slot reports a
// nonzero length. The result is converted from the last SKF call made.
KeyManagerResult CGMDevice::DeleteContainer(const char* containerName, int alsoEmpty) {
  static constexpr const char* kTag = "CGMDevice::DeleteContainer";
  KM_TRACE_BEGIN(kTag);
  if (m_gmProxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  if (m_hApplication == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hApplication is NULL!");
    return KMR_MISSING_STATE;
  }
  ULONG rc = SAR_OK;
  // A null or empty name skips the single deletion, leaving only the sweep when alsoEmpty is set.
  if (containerName != nullptr && containerName[0] != '\0') {
    std::string name = containerName;
    rc = m_gmProxy->Call(&SkfEntryPoints::SKF_DeleteContainer, m_hApplication, name.data());
    if (rc != SAR_OK) {
      KM_TRACE_ERROR(kTag, "Delete container name:%s Failed! rv = 0x%x", containerName, rc);
      return ConvertSkfError(rc);
    }
    KM_TRACE(kTag, "Container name:%s is deleted!", containerName);
  }
  if (alsoEmpty != FALSE) {
    std::vector<std::string> names;
    rc = SkfContainerNames(*m_gmProxy, m_hApplication, &names);
    if (rc != SAR_OK) {
      KM_TRACE_ERROR(kTag, "SKF_EnumContainer() failed! ulRes=0x%x", rc);
      return ConvertSkfError(rc);
    }
    for (const std::string& name : names) {
      KM_TRACE(kTag, "Checking container:%s", name.c_str());
      SkfContainer container(*m_gmProxy);
      rc = container.Open(m_hApplication, name);
      if (rc != SAR_OK) {
        KM_TRACE_ERROR(kTag, "SKF_OpenContainer() failed! ulRes=0x%x", rc);
        continue;
      }
      ULONG length = 0;
      rc = container.CertificateLength(true, &length);
      // The exchange slot is checked only when the signing slot fails or is empty, so a
      // certificate in either slot keeps the container.
      if (rc != SAR_OK || length == 0) rc = container.CertificateLength(false, &length);
      // A kept container leaves rc at SAR_OK; a container that failed to open leaves its error in
      // rc for the final result, unless a later call overwrites it.
      if (rc == SAR_OK && length != 0) continue;
      container.Close();
      std::string text = name;
      rc = m_gmProxy->Call(&SkfEntryPoints::SKF_DeleteContainer, m_hApplication, text.data());
      if (rc != SAR_OK) {
        KM_TRACE_ERROR(kTag, "Delete old container name:%s Failed! rv = 0x%x", name.c_str(), rc);
      } else {
        KM_TRACE(kTag, "Empty container name:%s is deleted!", name.c_str());
      }
    }
  }
  KM_TRACE_END(kTag);
  // Without a name and without alsoEmpty, rc is still SAR_OK, so the call succeeds without
  // touching the token.
  return ConvertSkfError(rc);
}

}  // namespace tessmoor
