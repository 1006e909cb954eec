/*
 * Builds an envelope for one recipient certificate through a CryptoAPI provider, in the format
 * chosen at Init. For P1, Init generates a session key, sets its mode, wraps it under the
 * recipient's RSA key, and writes a four-byte little-endian length and that SIMPLEBLOB to the
 * stream; Update then sends the content through cipher_. For PKCS#7, Init opens an encoding
 * message whose callback OnMsgEncoded writes each encoded piece, and Update feeds it. Final
 * releases the handles once a last piece has been accepted.
 */
#include "foundation/capimsg/crypto_msg_encrypt.h"

#include "foundation/support/trace.h"

#include <cstring>

namespace tessmoor {
namespace {

void PutLe32(std::vector<uint8_t>& out, uint32_t value) {
  // Least significant byte first: 0x10C becomes 0C 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The recipient's RSA key as a PUBLICKEYBLOB for the key exchange
// algorithm: header, "RSA1", bit length, exponent, modulus least
// significant byte first.
std::vector<uint8_t> RecipientKeyBlob(const PublicKeyBlob& key) {
  std::vector<uint8_t> blob = {PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, 0};
  PutLe32(blob, CALG_RSA_KEYX);
  PutLe32(blob, RSA1_MAGIC);
  const uint32_t bits = key.key.rsa.bitLength;
  PutLe32(blob, bits);
  PutLe32(blob, key.key.rsa.exponent);
  // bits / 8 bytes of modulus follow a 20-byte header, so a 2048-bit key gives a 276-byte blob.
  blob.insert(blob.end(), key.key.rsa.modulus, key.key.rsa.modulus + bits / 8);
  return blob;
}

}  // namespace

KeyManagerResult CCryptoMsgEncrypt::Init(uint32_t alg, std::span<const uint8_t>, uint32_t totalLen, IStream* out) {
  static constexpr const char* kTag = "CCryptoMsgEncrypt::Init";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult res = RequireProvider(kTag, prov_); res != KMR_SUCCESS) return res;
  // Both formats need the certificate: P1 for its public key, P7 for its DER.
  if (cert_ == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pVerifyCert is NULL!");
    return KMR_MISSING_STATE;
  }
  ALG_ID algorithm = 0;
  DWORD mode = 0;
  if (const KeyManagerResult res = EnvelopeTarget(kTag, alg, out, algorithm, mode, stream_); res != KMR_SUCCESS)
    return res;
  return format_ == MSG_FORMAT_P1 ? _InitEnvelopP1(algorithm, mode, std::span<const uint8_t>(iv_, ivLength_))
                                  : _InitEnvelopP7(totalLen);
}

KeyManagerResult CCryptoMsgEncrypt::_InitEnvelopP1(ALG_ID algorithm, DWORD mode, std::span<const uint8_t> iv) {
  static constexpr const char* kTag = "CCryptoMsgEncrypt::_InitEnvelopP1";
  if (symmKey_) {
    KM_TRACE_ERROR(kTag, "m_hSymmKey is NOT NULL!");
    return KMR_MISSING_STATE;
  }
  if (iv.size() > sizeof iv_) {
    KM_TRACE_ERROR(kTag, "ulIVLen is wrong! ulIVLen = 0x%x", static_cast<uint32_t>(iv.size()));
    return KMR_LENGTH_OUT_OF_RANGE;
  }
  PublicKeyBlob recipient{};
  // RecipientKeyBlob copies the modulus bytes unchanged, so they are requested in the CryptoAPI
  // layout.
  recipient.key.rsa.layout = RSA_LAYOUT_CRYPTOAPI;
  const KeyManagerResult read = cert_->get_PublicKey(&recipient);
  // A keyAlgorithm other than 1 is refused, as is a failed read, both as KMR_NOT_SUPPORTED.
  if (read != KMR_SUCCESS || recipient.keyAlgorithm != 1) {
    KM_TRACE_ERROR(kTag, "get_PublicKey() failed or certificate is incorrected! ulRes=0x%x, cert key alg:0x%x", read,
                   static_cast<uint32_t>(recipient.keyAlgorithm));
    return KMR_NOT_SUPPORTED;
  }
  // The upper 16 bits of the CryptGenKey flags carry the key length, 168 bits for triple-DES;
  // other algorithms take the provider's default.
  const DWORD keyFlags = CRYPT_EXPORTABLE | (algorithm == CALG_3DES ? 168u << 16 : 0u);
  if (!velk_CryptGenKey(prov_, algorithm, keyFlags, symmKey_.put())) {
    KM_TRACE_ERROR(kTag, "CryptGenKey() failed! ulRes=0x%x", velk_get_last_error());
    return LastCapiError();
  }
  // The IV is all zero bytes (the envelope does not carry one).
  uint8_t zeroIv[sizeof iv_] = {};
  std::memcpy(zeroIv, iv.data(), iv.size());
  cipher_.set_Mode(mode, BlockLength(algorithm));
  // The session key's mode and IV are set before the key is exported or used by Update.
  if (const KeyManagerResult res = SetKeyMode(kTag, symmKey_.get(), mode, zeroIv); res != KMR_SUCCESS) return res;

  const std::vector<uint8_t> keyBlob = RecipientKeyBlob(recipient);
  CapiKey recipientKey;
  // A public key blob needs no import key, hence 0; recipientKey is destroyed on return.
  if (!velk_CryptImportKey(prov_, keyBlob.data(), static_cast<DWORD>(keyBlob.size()), 0, 0, recipientKey.put())) {
    KM_TRACE_ERROR(kTag, "CryptImportKey() failed! ulRes=0x%x", velk_get_last_error());
    return LastCapiError();
  }
  DWORD length = 0;
  // The first export only asks for the length, the second fills the buffer, and the resize keeps
  // only what was written.
  if (!velk_CryptExportKey(symmKey_.get(), recipientKey.get(), SIMPLEBLOB, 0, nullptr, &length)) {
    KM_TRACE_ERROR(kTag, "CryptExportKey() failed! ulRes=0x%x", velk_get_last_error());
    return LastCapiError();
  }
  std::vector<uint8_t> wrapped(length);
  if (!velk_CryptExportKey(symmKey_.get(), recipientKey.get(), SIMPLEBLOB, 0, wrapped.data(), &length)) {
    KM_TRACE_ERROR(kTag, "CryptExportKey() failed! ulRes=0x%x", velk_get_last_error());
    return LastCapiError();
  }
  wrapped.resize(length);
  std::vector<uint8_t> head;
  // A 2048-bit recipient gives a 268-byte SIMPLEBLOB, written as 0C 01 00 00 ahead of it.
  PutLe32(head, length);
  if (const KeyManagerResult res = WriteToStream(kTag, stream_.get(), head); res != KMR_SUCCESS) return res;
  return WriteToStream(kTag, stream_.get(), wrapped);
}

KeyManagerResult CCryptoMsgEncrypt::_InitEnvelopP7(uint32_t totalLen) {
  static constexpr const char* kTag = "CCryptoMsgEncrypt::_InitEnvelopP7";
  if (msg_) {
    KM_TRACE_ERROR(kTag, "m_hEncryptMsg is NOT NULL!");
    return KMR_MISSING_STATE;
  }
  // The encode info points into certDer and recipient, which live until this function returns.
  const std::vector<uint8_t> certDer = CertificateDer(*cert_);
  const velk_cmsg_blob recipient{static_cast<DWORD>(certDer.size()), certDer.data()};
  const velk_cmsg_blob* recipients[] = {&recipient};
  CMSG_ENVELOPED_ENCODE_INFO info{};
  info.cbSize = sizeof info;
  // Triple-DES CBC under its own identifier, its IV the parameter: what
  // every PKCS#7 reader opens.
  info.ContentEncryptionAlgorithm.pszObjId = VELK_OID_DES_EDE3_CBC;
  info.cRecipients = 1;
  info.rgpRecipients = recipients;
  // totalLen is passed as the content length, and `this` as the callback argument, so the object
  // must not move while msg_ is open.
  const CMSG_STREAM_INFO streamInfo{totalLen, &CCryptoMsgEncrypt::OnMsgEncoded, this};
  msg_.adopt(velk_CryptMsgOpenToEncode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CMSG_ENVELOPED, &info, nullptr,
                                       &streamInfo));
  if (!msg_) {
    KM_TRACE_ERROR(kTag, "CryptMsgOpenToEncode() failed! ulRes=0x%x", velk_get_last_error());
    return LastCapiError();
  }
  return KMR_SUCCESS;
}

BOOL CCryptoMsgEncrypt::OnMsgEncoded(const void* arg, BYTE* data, DWORD length, BOOL) {
  const auto* self = static_cast<const CCryptoMsgEncrypt*>(arg);
  // Each encoded piece goes to the stream; returning TRUE keeps encoding going.
  WriteStreamed("CCryptoMsgEncrypt::OnMsgEncoded", self->stream_.get(), data, length);
  return TRUE;
}

KeyManagerResult CCryptoMsgEncrypt::Update(std::span<const uint8_t> data, bool last) {
  static constexpr const char* kTag = "CCryptoMsgEncrypt::Update";
  if (const KeyManagerResult res = RequireProvider(kTag, prov_); res != KMR_SUCCESS) return res;
  if (const KeyManagerResult res = CheckEnvelopePiece(kTag, data); res != KMR_SUCCESS) return res;
  KeyManagerResult result = KMR_SUCCESS;
  if (format_ == MSG_FORMAT_P1) {
    result = cipher_.Feed(kTag, symmKey_.get(), data, last, stream_.get());
  } else {
    result = MsgPiece(kTag, msg_, "m_hEncryptMsg is NULL!", data, last);
  }
  // lastSeen_ only ever turns true, and only on a final piece that succeeded.
  if (result == KMR_SUCCESS && last) lastSeen_ = true;
  return result;
}

KeyManagerResult CCryptoMsgEncrypt::Final(std::span<const uint8_t>, uint8_t*, uint32_t*) {
  static constexpr const char* kTag = "CCryptoMsgEncrypt::Final";
  if (!lastSeen_) {
    KM_TRACE_ERROR(kTag, "The last piece has not come!");
    return KMR_MISSING_STATE;
  }
  // Nothing is written here; the handles are only released.
  symmKey_.reset();
  msg_.reset();
  return KMR_SUCCESS;
}

}  // namespace tessmoor
