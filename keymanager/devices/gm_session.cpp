/*
 * CGMSession drives one opened container of an SKF token through the device proxy, using the
 * device, application and container handles that the opening device sets after construction. Every
 * method first checks that the handles and proxy it needs are present, and returns
 * KMR_MISSING_STATE when they are not. Login checks the PIN. ExportPublicKey and ExportCert turn
 * the token's output into the key manager's blob and certificate objects. CreateMsgHandler builds
 * a streamed handler from the operation and format bits of a handler type, and SignDigest and
 * VerifyDigest run one digest through CGMDigestSign or CGMDigestVerify. A bound certificate that
 * matches the key type and usage asked for stands in for reading the container's certificate from
 * the card.
 */
#include "devices/gm_session.h"

#include "devices/device_types.h"
#include "devices/gm_digest_sign.h"
#include "devices/gm_digest_verify.h"
#include "devices/gm_msg_envelope.h"
#include "devices/gm_msg_hash.h"
#include "devices/gm_msg_sign.h"
#include "devices/skf_error.h"
#include "devices/skf_key_records.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/crypto/secure_bytes.h"
#include "foundation/crypto/sm2_policy.h"
#include "foundation/signeddata/signed_data.h"
#include "foundation/support/trace.h"

#include <cstring>
#include <memory>
#include <vector>

namespace tessmoor {
namespace {

// Device and container names are cut to this many characters before they reach CSession.
constexpr size_t kMaxName = 127;
// Upper bound for CheckDigest: a 20-byte digest passes, while 0 or 33 bytes give
// KMR_LENGTH_OUT_OF_RANGE.
constexpr uint32_t kMaxDigest = 32;

// A null name becomes an empty string. strnlen never reads past kMaxName characters, so a
// 200-character name keeps its first 127 and an unterminated buffer is not overrun.
std::string Bounded(const char* text) { return text != nullptr ? std::string(text, strnlen(text, kMaxName)) : ""; }

// A digest to sign or verify: present, and 1 to kMaxDigest bytes long.
KeyManagerResult CheckDigest(const char* tag, const uint8_t* digest, uint32_t digestLen) {
  // The pointer is checked before the length, so a null digest reports KMR_BAD_ARGUMENT even when
  // its length is also out of range.
  if (digest == nullptr) {
    KM_TRACE_ERROR(tag, "lpDigested is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (digestLen == 0 || digestLen > kMaxDigest) {
    KM_TRACE_ERROR(tag, "Digested data length is wrong! ulDigestedLen=0x%x", digestLen);
    return KMR_LENGTH_OUT_OF_RANGE;
  }
  return KMR_SUCCESS;
}

}  // namespace

// The handles stay null until SetHandles, so every method until then fails its state check.
CGMSession::CGMSession(CGMDeviceProxy* proxy, const char* deviceName, const char* containerName)
    : CSession(Bounded(deviceName), Bounded(containerName), proxy), m_pGMProxy(proxy) {}

KeyManagerResult CGMSession::Login(uint32_t pinType, const char* pin, uint32_t* retriesLeft) {
  static constexpr const char* kTag = "CGMSession::Login";
  KM_TRACE_BEGIN(kTag);
  // The PIN is checked against the application handle, so only that handle and the proxy are
  // required here, not the container handle.
  if (m_hApplication == nullptr || m_pGMProxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hApplication or m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  // An empty PIN is refused here, before any token call, so it never spends a retry.
  if (pin == nullptr || pin[0] == '\0' || retriesLeft == nullptr) {
    KM_TRACE_ERROR(kTag, "lpszPIN or plLeftTimes is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // The library takes the PIN as writable text; a wiped copy is handed over.
  const size_t length = std::strlen(pin);
  // One extra byte holds the terminator after the copied PIN characters.
  SecureBytes copy(length + 1);
  std::memcpy(copy.data(), pin, length);
  // The caller's value goes in, and the token's count is written back even when verification
  // fails, so a wrong PIN still reports the tries left.
  ULONG left = *retriesLeft;
  const ULONG rc = m_pGMProxy->Call(&SkfEntryPoints::SKF_VerifyPIN, m_hApplication, pinType,
                                    reinterpret_cast<char*>(copy.data()), &left);
  *retriesLeft = left;
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_VerifyPIN() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// The token's container type number is compared directly with keyAlg, so keyAlg must use the same
// numbering. wrongTypeText is a format string that receives the actual type. A mismatch is
// KMR_BAD_ARGUMENT, not an SKF error.
KeyManagerResult CGMSession::CheckContainerType(const char* tag, uint32_t keyAlg, const char* wrongTypeText) {
  ULONG type = 0;
  const ULONG rc = m_pGMProxy->Call(&SkfEntryPoints::SKF_GetContainerType, m_hContianer, &type);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(tag, "SKF_GetContainerType() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  if (type != keyAlg) {
    KM_TRACE_ERROR(tag, wrongTypeText, type);
    return KMR_BAD_ARGUMENT;
  }
  return KMR_SUCCESS;
}

// All three must match. With an SM2 signing certificate bound, a request for the exchange usage
// gets null, and the caller then reads the card.
const CX509Certificate* CGMSession::Bound(uint32_t keyAlg, uint32_t keyUsage) const {
  if (!m_pBoundCert || m_boundAlg != keyAlg || m_boundUsage != keyUsage) return nullptr;
  return m_pBoundCert.get();
}

KeyManagerResult CGMSession::ExportPublicKey(uint32_t keyAlg, int signingKey, PublicKeyBlob* blob) {
  static constexpr const char* kTag = "CGMSession::ExportPublicKey";
  KM_TRACE_BEGIN(kTag);
  if (m_hContianer == nullptr || m_pGMProxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hContianer or m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  if (blob == nullptr) {
    KM_TRACE_ERROR(kTag, "pPubKeyBlob is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  KM_TRACE(kTag, "ulType=0x%x, bSign=0x%x", keyAlg, static_cast<uint32_t>(signingKey));
  if (const KeyManagerResult rc = CheckContainerType(kTag, keyAlg, "Container type is wrong! ulContainerType=0x%x");
      rc != KMR_SUCCESS) {
    return rc;
  }
  // Any nonzero signingKey selects the signing key pair.
  const BOOL sign = signingKey != 0 ? TRUE : FALSE;
  ULONG length = 0;
  // First call with a null buffer for the size. If the token reports SAR_OK with length 0, the
  // second call is skipped and the check below returns KMR_FAILED.
  ULONG rc = m_pGMProxy->Call(&SkfEntryPoints::SKF_ExportPublicKey, m_hContianer, sign, nullptr, &length);
  std::vector<uint8_t> record;
  if (rc == SAR_OK && length != 0) {
    record.assign(length, 0);
    rc = m_pGMProxy->Call(&SkfEntryPoints::SKF_ExportPublicKey, m_hContianer, sign, record.data(), &length);
  }
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_ExportPublicKey() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  // Any key type other than RSA is treated as an ECC blob.
  const size_t needed = keyAlg == KEY_ALG_RSA ? sizeof(RSAPUBLICKEYBLOB) : sizeof(ECCPUBLICKEYBLOB);
  if (length == 0) {
    KM_TRACE_ERROR(kTag, "SKF_ExportPublicKey() returned no key!");
    return KMR_FAILED;
  }
  // The upper bound catches a second call that reports more bytes than the buffer sized by the
  // first call.
  if (length < needed || length > record.size()) {
    KM_TRACE_ERROR(kTag, "Public key length is wrong! ulLen=0x%x", static_cast<uint32_t>(length));
    return KMR_INVALID_DATA;
  }
  // The result is built locally and copied into *blob only once every check has passed, so a
  // failed call leaves the caller's blob untouched.
  PublicKeyBlob out{};
  out.keyUsage = sign ? KEY_USAGE_SIGN : KEY_USAGE_EXCHANGE;
  out.version = 1;
  out.reserved = 0;
  out.keyAlgorithm = static_cast<uint16_t>(keyAlg);
  if (keyAlg == KEY_ALG_RSA) {
    RSAPUBLICKEYBLOB rsa;
    std::memcpy(&rsa, record.data(), sizeof rsa);
    out.key.rsa.layout = RSA_LAYOUT_SKF;
    out.key.rsa.bitLength = rsa.BitLen;
    // The exponent's four bytes stay in the record's order, most
    // significant first.
    std::memcpy(&out.key.rsa.exponent, rsa.PublicExponent, sizeof out.key.rsa.exponent);
    std::memcpy(out.key.rsa.modulus, rsa.Modulus, sizeof out.key.rsa.modulus);
  } else {
    std::memcpy(&out.key.sm2, record.data(), sizeof out.key.sm2);
  }
  std::memcpy(blob, &out, sizeof out);
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// The caller owns the certificate returned in *cert. On every failure after the argument checks,
// the new object is destroyed with the unique_ptr.
KeyManagerResult CGMSession::ExportCert(uint32_t keyAlg, int signingCert, CX509Certificate** cert) {
  static constexpr const char* kTag = "CGMSession::ExportCert";
  KM_TRACE_BEGIN(kTag);
  if (m_hContianer == nullptr || m_pGMProxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hContianer or m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  if (cert == nullptr) {
    KM_TRACE_ERROR(kTag, "ppCertObj is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  KM_TRACE(kTag, "ulType=0x%x, bSignCert=0x%x", keyAlg, static_cast<uint32_t>(signingCert));
  auto object = std::make_unique<CX509Certificate>();
  // A matching bound certificate skips both the container type check and the card read.
  if (const CX509Certificate* bound = Bound(keyAlg, signingCert != 0 ? KEY_USAGE_SIGN : KEY_USAGE_EXCHANGE)) {
    // The container's certificate as the token's list read it.
    if (const KeyManagerResult rc = object->FromContext(bound->get_CertContext()); rc != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "pCertObj->FromContext() failed! ulRes=0x%x", rc);
      *cert = nullptr;
      return rc;
    }
  } else {
    // Only the path that reads the card checks the container type first.
    if (const KeyManagerResult rc = CheckContainerType(kTag, keyAlg, "Container type is wrong! ulConType=0x%x");
        rc != KMR_SUCCESS) {
      return rc;
    }
    std::vector<uint8_t> der;
    if (const uint32_t rc = ExportContainerCertificate(*m_pGMProxy, m_hContianer, signingCert != 0, der);
        rc != SAR_OK) {
      KM_TRACE_ERROR(kTag, "SKF_ExportCertificate() failed! ulRes=0x%x", rc);
      // This conversion is used because the export helper can report its failure either as an SKF
      // code or as a key manager code.
      return ConvertSkfOrKeyManagerResult(rc);
    }
    if (const KeyManagerResult rc = object->FromBuffer(der.data(), static_cast<uint32_t>(der.size()));
        rc != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "pCertObj->FromBuffer() failed! ulRes=0x%x", rc);
      *cert = nullptr;
      return rc;
    }
  }
  // Both paths tag the certificate with the session's CSP and container names before ownership
  // passes to the caller.
  object->set_ProviderInfo(m_cspName.c_str(), m_containerName.c_str());
  *cert = object.release();
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// The caller owns the handler returned in *msg. It is written only on success.
KeyManagerResult CGMSession::CreateMsgHandler(uint32_t handlerType, uint32_t flags, const CX509Certificate* peer,
                                              CCryptoMsg** msg) {
  static constexpr const char* kTag = "CGMSession::CreateMsgHandler";
  KM_TRACE_BEGIN(kTag);
  if (m_hDev == nullptr || m_hContianer == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hDev or m_hContianer is NULL！");
    return KMR_MISSING_STATE;
  }
  if (msg == nullptr) {
    KM_TRACE_ERROR(kTag, "ppCryptoMsg is NULL！");
    return KMR_BAD_ARGUMENT;
  }
  // Both values are taken from the one handlerType, for example a sign operation combined with the
  // P7 format.
  const uint32_t operation = MsgOperation(handlerType);
  const uint32_t format = MsgFormat(handlerType);
  // Envelope handlers refuse P7 before any handler is built.
  if ((operation == MSG_ENVELOPE_ENCRYPT || operation == MSG_ENVELOPE_DECRYPT) && format == MSG_FORMAT_P7) {
    KM_TRACE_ERROR(kTag, "SM2 cipher don't support P7 data format！ ulDataType = 0x%x", format);
    return KMR_NOT_SUPPORTED;
  }
  // Verifying and envelope encryption need the peer's certificate. Signing, decrypting and hashing
  // ignore peer, apart from verify, which keeps it.
  if ((operation == MSG_VERIFY || operation == MSG_ENVELOPE_ENCRYPT) && peer == nullptr) {
    KM_TRACE_ERROR(kTag, "pCertObj is NULL！");
    return KMR_BAD_ARGUMENT;
  }
  std::unique_ptr<CCryptoMsg> handler;
  switch (operation) {
    case MSG_SIGN: {
      auto sign = std::make_unique<CGMMsgSign>(m_pGMProxy, m_hDev, m_hContianer, format, flags);
      // An SM2 container's signing certificate, as the token's list holds it.
      sign->set_SignCert(Bound(KEY_ALG_SM2, KEY_USAGE_SIGN));
      handler = std::move(sign);
      break;
    }
    case MSG_VERIFY:
      handler = std::make_unique<CGMMsgVerify>(m_pGMProxy, m_hDev, m_hContianer, format, flags, peer);
      break;
    case MSG_ENVELOPE_ENCRYPT:
      // The encrypt handler takes its arguments in a different order from the others, with format
      // before peer and flags.
      handler = std::make_unique<CGMMsgEncrypt>(m_pGMProxy, m_hContianer, format, peer, flags);
      break;
    case MSG_ENVELOPE_DECRYPT:
      handler = std::make_unique<CGMMsgDecrypt>(m_pGMProxy, m_hContianer, format, flags);
      break;
    case MSG_HASH:
      // Hashing needs only the device handle, not the container.
      handler = std::make_unique<CGMMsgHash>(m_pGMProxy, m_hDev);
      break;
    default:
      KM_TRACE_ERROR(kTag, "Message type is wrong! ulMsgID=0x%x", operation);
      return KMR_BAD_ARGUMENT;
  }
  *msg = handler.release();
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// The caller owns *signedData, which is set only on success.
KeyManagerResult CGMSession::SignDigest(uint32_t keyAlg, const uint8_t* digest, uint32_t digestLen,
                                        uint32_t digestAlg, uint32_t signatureType, uint32_t flags,
                                        CSignedData** signedData) {
  static constexpr const char* kTag = "CGMSession::SignDigest";
  KM_TRACE_BEGIN(kTag);
  if (m_hContianer == nullptr || m_pGMProxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hContianer or m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  uint32_t asymAlg;
  // RSA is tested first, so a keyAlg with both key bits set signs with RSA.
  if ((keyAlg & ALG_KEY_RSA) != 0) {
    asymAlg = SGD_RSA;
    KM_TRACE(kTag, "Use RSA!");
  } else if ((keyAlg & ALG_KEY_SM2) != 0) {
    asymAlg = SGD_SM2_1;
    KM_TRACE(kTag, "Use SM2!");
  } else {
    KM_TRACE_ERROR(kTag, "Sign alg is wrong! ulSignAlg=0x%x", keyAlg);
    return KMR_BAD_ARGUMENT;
  }
  if (const KeyManagerResult checked = CheckDigest(kTag, digest, digestLen); checked != KMR_SUCCESS) {
    return checked;
  }
  if (signedData == nullptr) {
    KM_TRACE_ERROR(kTag, "ppSignedData is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // A digest carries no content to attach.
  flags &= ~static_cast<uint32_t>(VELK_SIGNATTACH_MSG);

  CGMDigestSign signer(m_pGMProxy, m_hDev, m_hContianer);
  // A local certificate used only when the card must be read. The signer uses it only within this
  // call.
  CX509Certificate signCert;
  std::string userId;
  // For SM3, the signer gets an SM2 signing certificate and the default SM2 user identity, taken
  // from the bound certificate when there is one, otherwise from the container. For any other
  // digest, no certificate is set and userId stays empty.
  if (digestAlg == ALG_DIGEST_SM3 && Bound(KEY_ALG_SM2, KEY_USAGE_SIGN) != nullptr) {
    signer.set_SignCert(Bound(KEY_ALG_SM2, KEY_USAGE_SIGN));
    userId = kSm2DefaultUserId;
  } else if (digestAlg == ALG_DIGEST_SM3) {
    std::vector<uint8_t> der;
    if (const uint32_t rc = ExportContainerCertificate(*m_pGMProxy, m_hContianer, true, der); rc != SAR_OK) {
      KM_TRACE_ERROR(kTag, "SKF_ExportCertificate() failed! rv = 0x%x", rc);
      return ConvertSkfOrKeyManagerResult(rc);
    }
    if (const KeyManagerResult rc = signCert.FromBuffer(der.data(), static_cast<uint32_t>(der.size()));
        rc != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "pSignCert->FromBuffer() failed! rv = 0x%x", rc);
      return rc;
    }
    signer.set_SignCert(&signCert);
    userId = kSm2DefaultUserId;
  }
  uint32_t length = 0;
  // Size query first. The second call writes the signature and updates length to the bytes
  // actually written, which is what SetSignedData receives.
  uint32_t rc = signer.Sign(asymAlg, digest, digestLen, digestAlg, signatureType, flags, nullptr, 0,
                            userId.c_str(), nullptr, &length);
  std::vector<uint8_t> signature;
  if (rc == SAR_OK) {
    signature.assign(length, 0);
    rc = signer.Sign(asymAlg, digest, digestLen, digestAlg, signatureType, flags, nullptr, 0, userId.c_str(),
                     signature.data(), &length);
  }
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "pDigestSign->Sign() failed! ulRes=0x%x", rc);
    return ConvertSkfOrKeyManagerResult(rc);
  }
  auto result = std::make_unique<CSignedData>();
  if (const KeyManagerResult set = result->SetSignedData(signature.data(), length); set != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pSignedData->SetSignedData() failed! ulRes=0x%x", set);
    return set;
  }
  *signedData = result.release();
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// keyAlg and signatureType are ignored. The signer certificate decides the key, yet the container
// handle is still required by the check below.
KeyManagerResult CGMSession::VerifyDigest(uint32_t /*keyAlg*/, const uint8_t* digest, uint32_t digestLen,
                                          uint32_t digestAlg, const uint8_t* signature, uint32_t signatureLen,
                                          uint32_t /*signatureType*/, const CX509Certificate* signer) {
  static constexpr const char* kTag = "CGMSession::VerifyDigest";
  KM_TRACE_BEGIN(kTag);
  if (m_hContianer == nullptr || m_pGMProxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hContianer or m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  if (const KeyManagerResult checked = CheckDigest(kTag, digest, digestLen); checked != KMR_SUCCESS) {
    return checked;
  }
  if (signature == nullptr) {
    KM_TRACE_ERROR(kTag, "lpSignature is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (signer == nullptr) {
    KM_TRACE_ERROR(kTag, "pCertObj is NULL！");
    return KMR_BAD_ARGUMENT;
  }
  CGMDigestVerify verifier(m_pGMProxy, m_hDev, signer);
  // The SM2 default identity goes only with SM3. Other digests pass an empty identity.
  const std::string userId(digestAlg == ALG_DIGEST_SM3 ? kSm2DefaultUserId : "");
  // Any result other than SAR_OK is returned as an error. There is no separate negative verdict.
  const uint32_t rc = verifier.Verify(digest, digestLen, digestAlg, signature, signatureLen, userId.c_str());
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "pDigestSign->Verify() failed! ulRes=0x%x", rc);
    return ConvertSkfOrKeyManagerResult(rc);
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

}  // namespace tessmoor
