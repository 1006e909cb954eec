/*
 * Joins a PKCS#11 session on the token to a crypto provider for one container, and routes each
 * request to one of the two. Login and the one-shot digest signature and verification go to the
 * token, the latter through CPKCS11DigestSign and CPKCS11DigestVerify. Public key and certificate
 * export and the message handlers go through the provider. SetSession must come first: without a
 * session handle the token calls give KMR_MISSING_STATE, and without a provider export and handler
 * creation do the same. A digest signature first finds an RSA signing certificate on the token,
 * then the private key that matches it by CKA_ID or by modulus.
 */
#include "devices/pkcs11_session.h"

#include "devices/device_types.h"
#include "devices/p11_error.h"
#include "devices/pkcs11_digest.h"
#include "foundation/capimsg/crypto_msg_decrypt.h"
#include "foundation/capimsg/crypto_msg_encrypt.h"
#include "foundation/capimsg/crypto_msg_hash.h"
#include "foundation/capimsg/crypto_msg_sign.h"
#include "foundation/capimsg/crypto_msg_verify.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/cryptoapi/crypto_provider.h"
#include "foundation/signeddata/signed_data.h"
#include "foundation/support/trace.h"
#include "velk/openssl_owner.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace tessmoor {
namespace {

// Names are cut to at most this many bytes, and strnlen reads no further than that even when the
// text has no terminator.
constexpr size_t kMaxName = 127;
// Longest digest CheckDigestCall accepts: a 16-byte MD5, 20-byte SHA-1 or 32-byte SHA-256 digest
// passes.
constexpr uint32_t kMaxDigest = 32;
// Shorter signatures are refused before the verifier runs, so a 127-byte signature never reaches
// the token.
constexpr uint32_t kMinSignature = 128;

// A null name gives an empty string rather than a failure.
std::string Bounded(const char* text) { return text != nullptr ? std::string(text, strnlen(text, kMaxName)) : ""; }

// BN_bn2bin writes the modulus with no leading zero bytes, while a token may store it with one.
// For example {00, C1, 2F} becomes {C1, 2F}, and an all-zero input becomes empty.
std::vector<uint8_t> WithoutLeadingZeros(std::vector<uint8_t> bytes) {
  const auto first = std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
  bytes.erase(bytes.begin(), first);
  return bytes;
}

// The RSA modulus of a DER certificate, big-endian; empty for another key.
std::vector<uint8_t> CertificateModulus(std::span<const uint8_t> der) {
  // d2i_X509 moves p forward, so the span's own pointer is left as it was. A parse failure leaves
  // cert null and gives an empty result.
  const unsigned char* p = der.data();
  velk::OpenSslPtr<X509, X509_free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // X509_get0_pubkey does not pass ownership, so the key is not freed here; only the BIGNUM from
  // get_bn_param is.
  EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
  BIGNUM* n = nullptr;
  // For a key that is not RSA, get_bn_param fails and the result is empty, so modulus matching is
  // then skipped.
  if (key == nullptr || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return {};
  std::vector<uint8_t> modulus(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, modulus.data());
  BN_free(n);
  return modulus;
}

// One attribute of an object, read in two calls into `value` (empty when
// the object has none); the library's result.
CK_RV ReadAttribute(const CPKCS11Proxy& proxy, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, std::vector<uint8_t>& value) {
  // Cleared first so that every early return leaves the value empty.
  value.clear();
  CK_ATTRIBUTE attribute{type, nullptr, 0};
  // With a null pValue this first call only reports the attribute's length.
  CK_RV rv = proxy.Call(&CK_FUNCTION_LIST::C_GetAttributeValue, session, object, &attribute, CK_ULONG{1});
  // An unavailable, zero-length or over-32-bit length returns the library's code with the value
  // empty. A CKR_OK result can therefore still mean no value.
  if (rv != CKR_OK || attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION || attribute.ulValueLen == 0 ||
      attribute.ulValueLen > UINT32_MAX) {
    return rv;
  }
  value.resize(attribute.ulValueLen);
  attribute.pValue = value.data();
  // The second call fills the buffer. The value is trimmed to the length the library reports, and
  // it is emptied if this call fails.
  rv = proxy.Call(&CK_FUNCTION_LIST::C_GetAttributeValue, session, object, &attribute, CK_ULONG{1});
  value.resize(rv == CKR_OK ? std::min<CK_ULONG>(attribute.ulValueLen, value.size()) : 0);
  return rv;
}

// Drops the result code: any failure simply gives an empty value, which the matching code treats
// as no match.
std::vector<uint8_t> Attribute(const CPKCS11Proxy& proxy, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                               CK_ATTRIBUTE_TYPE type) {
  std::vector<uint8_t> value;
  ReadAttribute(proxy, session, object, type, value);
  return value;
}

}  // namespace

// The CSP name passes through Bounded, so a null name is accepted.
CPKCS11Session::CPKCS11Session(CPKCS11Proxy* proxy, const char* cspName)
    : CSession(Bounded(cspName), std::string(), proxy), m_pPKCS11Proxy(proxy) {}

// The signing certificate goes before the provider it came from.
CPKCS11Session::~CPKCS11Session() {
  m_pSignCert.reset();
  m_pCspProvider.reset();
}

void CPKCS11Session::SetSession(CK_SESSION_HANDLE session, std::shared_ptr<CCryptoProvider> provider,
                                uint32_t keyUsage, std::shared_ptr<CX509Certificate> bound) {
  // Stores the values without checking them. The bound usage and certificate are read later only
  // by ContainerCertificate.
  m_hSession = session;
  m_pCspProvider = std::move(provider);
  m_boundUsage = keyUsage;
  m_pBoundCert = std::move(bound);
}

KeyManagerResult CPKCS11Session::ContainerCertificate(uint32_t usage, std::unique_ptr<CX509Certificate>& out) const {
  // Falls back to the provider when no certificate is bound, when a different usage is asked for,
  // or when the bound one has no context.
  if (!m_pBoundCert || usage != m_boundUsage || m_pBoundCert->get_CertContext() == nullptr) {
    return m_pCspProvider->ExportCertificate(usage, out);
  }
  // The certificate the container was found by is the one it holds: the
  // token's certificate object carries the container's name.
  auto copy = std::make_unique<CX509Certificate>();
  // A new certificate is built from the bound one's context, so the bound object itself is never
  // handed to the caller.
  if (const KeyManagerResult result = copy->FromContext(m_pBoundCert->get_CertContext()); result != KMR_SUCCESS) {
    return result;
  }
  if (const KeyManagerResult result =
          copy->set_ProviderInfo(m_pCspProvider->ProviderName().c_str(), m_pCspProvider->ContainerName().c_str());
      result != KMR_SUCCESS) {
    return result;
  }
  // out is replaced only on success; on any failure it keeps what it held.
  out = std::move(copy);
  return KMR_SUCCESS;
}

// A session handle of 0 means SetSession has not given one yet.
KeyManagerResult CPKCS11Session::CheckToken(const char* tag) const {
  if (m_pPKCS11Proxy != nullptr && m_hSession != 0) return KMR_SUCCESS;
  KM_TRACE_ERROR(tag, "m_pPKCS11Proxy or m_hSession is NULL!");
  return KMR_MISSING_STATE;
}

// The PIN type and the last argument are ignored.
KeyManagerResult CPKCS11Session::Login(uint32_t, const char* pin, uint32_t*) {
  static constexpr const char* kTag = "CPKCS11Session::Login";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult result = CheckToken(kTag); result != KMR_SUCCESS) return result;
  if (pin == nullptr || pin[0] == '\0') {
    KM_TRACE_ERROR(kTag, "lpPIN is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // Always as the user, whatever PIN type is asked.
  auto* text = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin));
  // The length is taken by strlen, so the terminator is not passed to the token.
  const auto length = static_cast<CK_ULONG>(std::strlen(pin));
  CK_RV rv = m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_Login, m_hSession, CK_USER_TYPE{CKU_USER}, text, length);
  // When the user is already logged in, logs out, ignoring that result, and retries once. Only the
  // second attempt's result is reported.
  if (rv == CKR_USER_ALREADY_LOGGED_IN) {
    KM_TRACE(kTag, "User has logged, log out then try again!");
    m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_Logout, m_hSession);
    rv = m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_Login, m_hSession, CK_USER_TYPE{CKU_USER}, text, length);
  }
  if (rv != CKR_OK) {
    KM_TRACE_ERROR(kTag, "C_Login() failed! rv = 0x%lx", rv);
    return ConvertP11Error(rv);
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// signingKey chooses the usage: nonzero is the signing key, zero the exchange key. Only RSA is
// accepted.
KeyManagerResult CPKCS11Session::ExportPublicKey(uint32_t keyAlg, int signingKey, PublicKeyBlob* blob) {
  static constexpr const char* kTag = "CPKCS11Session::ExportPublicKey";
  KM_TRACE_BEGIN(kTag);
  if (!m_pCspProvider) {
    KM_TRACE_ERROR(kTag, "m_pCspProvider is NULL!");
    return KMR_MISSING_STATE;
  }
  if (blob == nullptr) {
    KM_TRACE_ERROR(kTag, "pPubKeyBlob is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (keyAlg != KEY_ALG_RSA) {
    KM_TRACE_ERROR(kTag, "ulType is wrong! ulType=0x%x", keyAlg);
    return KMR_NOT_SUPPORTED;
  }
  // These header fields are set before the provider is asked, so they stay set even when the
  // export then fails.
  blob->keyUsage = signingKey != 0 ? KEY_USAGE_SIGN : KEY_USAGE_EXCHANGE;
  blob->version = 1;
  blob->reserved = 0;
  blob->keyAlgorithm = KEY_ALG_RSA;
  // The layout word the caller set chooses the modulus layout.
  const KeyManagerResult result = m_pCspProvider->ExportPublicKey(blob->keyUsage, &blob->key.rsa);
  if (result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "ExportPublicKey() failed! ulRes=0x%x", result);
    return result;
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// On success the caller owns *cert, which is released from its unique_ptr.
KeyManagerResult CPKCS11Session::ExportCert(uint32_t keyAlg, int signingCert, CX509Certificate** cert) {
  static constexpr const char* kTag = "CPKCS11Session::ExportCert";
  KM_TRACE_BEGIN(kTag);
  if (!m_pCspProvider) {
    KM_TRACE_ERROR(kTag, "m_pCspProvider is NULL!");
    return KMR_MISSING_STATE;
  }
  if (cert == nullptr) {
    KM_TRACE_ERROR(kTag, "ppCertObj is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (keyAlg != KEY_ALG_RSA) {
    KM_TRACE_ERROR(kTag, "ulType is wrong! ulType=0x%x", keyAlg);
    return KMR_NOT_SUPPORTED;
  }
  std::unique_ptr<CX509Certificate> exported;
  KeyManagerResult result = ContainerCertificate(signingCert != 0 ? KEY_USAGE_SIGN : KEY_USAGE_EXCHANGE, exported);
  // A successful export that yields no certificate is reported as not found.
  if (result == KMR_SUCCESS && !exported) result = KMR_CERTIFICATE_NOT_FOUND;
  if (result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "ExportCertificate() failed! ulRes=0x%x", result);
    return result;
  }
  *cert = exported.release();
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CPKCS11Session::CreateMsgHandler(uint32_t handlerType, uint32_t flags, const CX509Certificate* peer,
                                                  CCryptoMsg** msg) {
  static constexpr const char* kTag = "CPKCS11Session::CreateMsgHandler";
  KM_TRACE_BEGIN(kTag);
  if (!m_pCspProvider) {
    KM_TRACE_ERROR(kTag, "m_pCspProvider is NULL！");
    return KMR_MISSING_STATE;
  }
  if (msg == nullptr) {
    KM_TRACE_ERROR(kTag, "ppCryptoMsg is NULL！");
    return KMR_BAD_ARGUMENT;
  }
  // handlerType carries both the operation and the data format.
  const uint32_t operation = MsgOperation(handlerType);
  const uint32_t format = MsgFormat(handlerType);
  // The P1/P7 format check covers only operations from MSG_SIGN to MSG_ENVELOPE_DECRYPT; other
  // operations pass it unchecked.
  if (operation >= MSG_SIGN && operation <= MSG_ENVELOPE_DECRYPT && format != MSG_FORMAT_P1 &&
      format != MSG_FORMAT_P7) {
    KM_TRACE_ERROR(kTag, "Only support P1 and P7 data format！ ulDataType = 0x%x", format);
    return KMR_NOT_SUPPORTED;
  }
  // Verification and envelope encryption both need the peer's certificate, so a null one fails
  // before any handler is made.
  if ((operation == MSG_VERIFY || operation == MSG_ENVELOPE_ENCRYPT) && peer == nullptr) {
    KM_TRACE_ERROR(kTag, "pCertObj is NULL！");
    return KMR_BAD_ARGUMENT;
  }
  const HCRYPTPROV prov = m_pCspProvider->GetProvHandle();
  std::unique_ptr<CCryptoMsg> handler;
  switch (operation) {
    case MSG_SIGN: {
      // Kept by the session: every signing handler borrows it.
      if (!m_pSignCert && ContainerCertificate(KEY_USAGE_SIGN, m_pSignCert) != KMR_SUCCESS) {
        // A failed lookup leaves the member empty, so this handler gets a null certificate and the
        // next signing handler looks again.
        m_pSignCert.reset();
      }
      auto sign = std::make_unique<CCryptoMsgSign>();
      sign->set_Provider(prov);
      sign->set_SignCert(m_pSignCert.get());
      sign->set_SignFlags(flags);
      sign->set_DataFormat(format);
      handler = std::move(sign);
      break;
    }
    case MSG_VERIFY: {
      auto verify = std::make_unique<CCryptoMsgVerify>();
      verify->set_Provider(prov);
      verify->set_VerifyCert(peer);
      verify->set_DataFormat(format);
      verify->set_Flags(flags);
      handler = std::move(verify);
      break;
    }
    case MSG_ENVELOPE_ENCRYPT: {
      auto encrypt = std::make_unique<CCryptoMsgEncrypt>();
      encrypt->set_Provider(prov);
      // The handler only reads the recipient's certificate.
      encrypt->set_RecipientCert(const_cast<CX509Certificate*>(peer));
      encrypt->set_DataFormat(format);
      encrypt->set_Flags(flags);
      handler = std::move(encrypt);
      break;
    }
    case MSG_ENVELOPE_DECRYPT: {
      auto decrypt = std::make_unique<CCryptoMsgDecrypt>();
      decrypt->set_Provider(prov);
      decrypt->set_DataFormat(format);
      decrypt->set_Flags(flags);
      handler = std::move(decrypt);
      break;
    }
    case MSG_HASH: {
      auto hash = std::make_unique<CCryptoMsgHash>();
      hash->set_Provider(prov);
      handler = std::move(hash);
      break;
    }
    // An unknown operation makes no handler and leaves *msg untouched.
    default:
      KM_TRACE_ERROR(kTag, "Message type is wrong! ulMsgID=0x%x", operation);
      return KMR_BAD_ARGUMENT;
  }
  *msg = handler.release();
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// Returns the first token certificate whose key is RSA and whose usage is exactly KEY_USAGE_SIGN.
// When none is found, its handle stays 0.
CPKCS11Session::SignCertObject CPKCS11Session::_FindCertObj() {
  static constexpr const char* kTag = "CPKCS11Session::_FindCertObj";
  SignCertObject found;
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_BBOOL onToken = CK_TRUE;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_TOKEN, &onToken, sizeof onToken}};
  CK_RV rv = m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_FindObjectsInit, m_hSession, search, CK_ULONG{2});
  if (rv != CKR_OK) {
    KM_TRACE_ERROR(kTag, "C_FindObjectsInit() failed! rv=0x%lx", rv);
    return found;
  }
  for (;;) {
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG count = 0;
    // Asks for one object per call until the library reports a count of 0.
    rv = m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_FindObjects, m_hSession, &object, CK_ULONG{1}, &count);
    if (rv != CKR_OK) {
      KM_TRACE_ERROR(kTag, "C_FindObjects() failed! rv=0x%lx", rv);
      break;
    }
    if (count == 0) break;
    std::vector<uint8_t> der;
    // A certificate whose value cannot be read or is empty is skipped, and the search goes on.
    if (const CK_RV read = ReadAttribute(*m_pPKCS11Proxy, m_hSession, object, CKA_VALUE, der);
        read != CKR_OK || der.empty()) {
      KM_TRACE_ERROR(kTag, "C_GetAttributeValue() failed! rv=0x%lx", read);
      continue;
    }
    CX509Certificate cert;
    if (const KeyManagerResult decoded = cert.FromBuffer(der.data(), static_cast<uint32_t>(der.size()));
        decoded != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "FromBuffer() failed! rv=0x%x", decoded);
      continue;
    }
    uint32_t type = 0;
    uint32_t usage = 0;
    if (cert.get_KeyType(&type) == KMR_SUCCESS && type == KEY_ALG_RSA && cert.get_KeyUsage(&usage) == KMR_SUCCESS &&
        usage == KEY_USAGE_SIGN) {
      found.handle = object;
      found.id = Attribute(*m_pPKCS11Proxy, m_hSession, object, CKA_ID);
      // The modulus is kept for when the certificate has no CKA_ID or no key matches it.
      found.modulus = CertificateModulus(der);
      break;
    }
  }
  // The search is always ended, even after a C_FindObjects error, so the session can start another
  // search.
  m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_FindObjectsFinal, m_hSession);
  return found;
}

// Gathers every RSA signing private key on the token, ends the search, then picks the key that
// matches the certificate.
CK_OBJECT_HANDLE CPKCS11Session::_FindPriKeyObj(const SignCertObject& cert) {
  static constexpr const char* kTag = "CPKCS11Session::_FindPriKeyObj";
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_BBOOL yes = CK_TRUE;
  CK_KEY_TYPE keyType = CKK_RSA;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_PRIVATE, &yes, sizeof yes},
                           {CKA_SIGN, &yes, sizeof yes},
                           {CKA_KEY_TYPE, &keyType, sizeof keyType}};
  CK_RV rv = m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_FindObjectsInit, m_hSession, search, CK_ULONG{5});
  if (rv != CKR_OK) {
    KM_TRACE_ERROR(kTag, "C_FindObjectsInit() failed! rv=0x%lx", rv);
    return 0;
  }
  std::vector<CK_OBJECT_HANDLE> keys;
  for (;;) {
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG count = 0;
    rv = m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_FindObjects, m_hSession, &object, CK_ULONG{1}, &count);
    if (rv != CKR_OK || count == 0) break;
    keys.push_back(object);
  }
  const CK_RV finalRv = m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_FindObjectsFinal, m_hSession);
  // Any search error gives 0, even when some keys were already gathered.
  if (rv != CKR_OK || finalRv != CKR_OK) {
    KM_TRACE_ERROR(kTag, "C_FindObjects() failed! rv=0x%lx", rv != CKR_OK ? rv : finalRv);
    return 0;
  }
  // Without a signing certificate no key is known to be the right one.
  if (keys.empty() || cert.handle == 0) return 0;
  // A match by CKA_ID is tried first. An empty ID skips this step, so two keys with empty IDs are
  // never taken as matching.
  if (!cert.id.empty()) {
    for (CK_OBJECT_HANDLE key : keys) {
      if (Attribute(*m_pPKCS11Proxy, m_hSession, key, CKA_ID) == cert.id) return key;
    }
  }
  // Then by modulus, with the token's leading zero bytes stripped so that {00, C1, …} equals the
  // certificate's {C1, …}.
  if (!cert.modulus.empty()) {
    for (CK_OBJECT_HANDLE key : keys) {
      if (WithoutLeadingZeros(Attribute(*m_pPKCS11Proxy, m_hSession, key, CKA_MODULUS)) == cert.modulus) return key;
    }
  }
  KM_TRACE_ERROR(kTag, "No private key matches the signing certificate!");
  // A result of 0 means no key, which SignDigest reports as KMR_NO_KEY.
  return 0;
}

// The checks a one-shot digest signature or verification makes first, in
// their order, each with its own line under `kTag`.
KeyManagerResult CPKCS11Session::CheckDigestCall(const char* kTag, uint32_t keyAlg, const uint8_t* digest,
                                                 uint32_t digestLen) const {
  if (m_pPKCS11Proxy == nullptr || m_hSession == 0) {
    KM_TRACE_ERROR(kTag, "m_pPKCS11Proxy or m_hSession is NULL！");
    return KMR_MISSING_STATE;
  }
  if (keyAlg != KEY_ALG_RSA) {
    KM_TRACE_ERROR(kTag, "Asymm alg is NOT support！ ulSignAlg = 0x%x", keyAlg);
    return KMR_ALGORITHM_NOT_SUPPORTED;
  }
  if (digest == nullptr) {
    KM_TRACE_ERROR(kTag, "lpDigested is NULL！");
    return KMR_BAD_ARGUMENT;
  }
  // For example, a 20-byte digest passes, while 0 or 48 bytes gives KMR_LENGTH_OUT_OF_RANGE.
  if (digestLen == 0 || digestLen > kMaxDigest) {
    KM_TRACE_ERROR(kTag, "Digested length is wrong! ulDigestedLen = 0x%x", digestLen);
    return KMR_LENGTH_OUT_OF_RANGE;
  }
  return KMR_SUCCESS;
}

KeyManagerResult CPKCS11Session::SignDigest(uint32_t keyAlg, const uint8_t* digest, uint32_t digestLen,
                                            uint32_t digestAlg, uint32_t signatureType, uint32_t flags,
                                            CSignedData** signedData) {
  static constexpr const char* kTag = "CPKCS11Session::SignDigest";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult checked = CheckDigestCall(kTag, keyAlg, digest, digestLen); checked != KMR_SUCCESS) {
    return checked;
  }
  if (signedData == nullptr) {
    KM_TRACE_ERROR(kTag, "ppSignedData is NULL！");
    return KMR_BAD_ARGUMENT;
  }
  // A digest carries no content to attach.
  flags &= ~static_cast<uint32_t>(VELK_SIGNATTACH_MSG);
  // The certificate search runs first, because the private key is chosen by its ID or modulus.
  const SignCertObject cert = _FindCertObj();
  const CK_OBJECT_HANDLE key = _FindPriKeyObj(cert);
  if (key == 0) {
    KM_TRACE_ERROR(kTag, "_FindPriKeyObj() failed！");
    return KMR_NO_KEY;
  }
  // The certificate object is given only for P7, where the signer can include it. Other types get
  // 0.
  CPKCS11DigestSign signer(m_pPKCS11Proxy, m_hSession, key, signatureType == P11_SIGN_P7 ? cert.handle : 0);
  uint32_t length = 0;
  // The first call, with no buffer, only sets the fixed size to ask for. The second call fills the
  // buffer and sets length to the signature's real size.
  KeyManagerResult result = signer.Sign(digest, digestLen, digestAlg, signatureType, flags, nullptr, &length);
  std::vector<uint8_t> signature;
  if (result == KMR_SUCCESS) {
    signature.assign(length, 0);
    result = signer.Sign(digest, digestLen, digestAlg, signatureType, flags, signature.data(), &length);
  }
  if (result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pDigestSign->Sign() failed! rv=0x%x", result);
    return result;
  }
  auto out = std::make_unique<CSignedData>();
  // Only the first length bytes hold the signature; the rest of the buffer is not passed on.
  if (const KeyManagerResult set = out->SetSignedData(signature.data(), length); set != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pSignedData->SetSignedData() failed! rv=0x%x", set);
    return set;
  }
  *signedData = out.release();
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// The eighth argument is ignored; the signer's certificate supplies the public key.
KeyManagerResult CPKCS11Session::VerifyDigest(uint32_t keyAlg, const uint8_t* digest, uint32_t digestLen,
                                              uint32_t digestAlg, const uint8_t* signature, uint32_t signatureLen,
                                              uint32_t, const CX509Certificate* signer) {
  static constexpr const char* kTag = "CPKCS11Session::VerifyDigest";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult checked = CheckDigestCall(kTag, keyAlg, digest, digestLen); checked != KMR_SUCCESS) {
    return checked;
  }
  if (signature == nullptr) {
    KM_TRACE_ERROR(kTag, "lpSignature is NULL！");
    return KMR_BAD_ARGUMENT;
  }
  if (signatureLen < kMinSignature) {
    KM_TRACE_ERROR(kTag, "Sigature length is wrong! ulSignLen = 0x%x", signatureLen);
    return KMR_LENGTH_OUT_OF_RANGE;
  }
  if (signer == nullptr) {
    KM_TRACE_ERROR(kTag, "pCertObj is NULL！");
    return KMR_BAD_ARGUMENT;
  }
  // The verifier imports the certificate's key into the session only while it checks the
  // signature.
  CPKCS11DigestVerify verifier(m_pPKCS11Proxy, m_hSession, signer);
  const KeyManagerResult result = verifier.Verify(digest, digestLen, digestAlg, signature, signatureLen);
  if (result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pDigestVerify->Verify() failed！ rv = 0x%x", result);
    return result;
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

}  // namespace tessmoor
