/*
 * Opens an envelope through a CryptoAPI provider in one of two ways, chosen by format_ at Init.
 * For P1, the wrapped session key is imported under the container's exchange key into symmKey_,
 * and Update streams the cipher through cipher_ to the output stream. For PKCS#7, a decoding
 * message is opened with OnMsgDecoded as its output callback; Update feeds it, and Final runs the
 * decrypt control. Update must accept a piece marked last before Final succeeds.
 */
#include "foundation/capimsg/crypto_msg_decrypt.h"

#include "foundation/crypto/envelope.h"
#include "foundation/support/trace.h"

#include <cstring>

namespace tessmoor {
namespace {

constexpr size_t kRawKey1024 = 128;
constexpr size_t kRawKey2048 = 256;

}  // namespace

KeyManagerResult CCryptoMsgDecrypt::Init(uint32_t alg, std::span<const uint8_t> param, uint32_t, IStream* out) {
  static constexpr const char* kTag = "CCryptoMsgDecrypt::Init";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult res = RequireProvider(kTag, prov_); res != KMR_SUCCESS) return res;
  ALG_ID algorithm = 0;
  DWORD mode = 0;
  // EnvelopeTarget takes alg and out and gives back algorithm, mode and stream_, which both
  // branches use.
  if (const KeyManagerResult res = EnvelopeTarget(kTag, alg, out, algorithm, mode, stream_); res != KMR_SUCCESS)
    return res;
  return format_ == MSG_FORMAT_P1
             ? _InitDevelopP1(algorithm, mode, std::span<const uint8_t>(iv_, ivLength_), param)
             : _InitDevelopP7();
}

KeyManagerResult CCryptoMsgDecrypt::_InitDevelopP1(ALG_ID algorithm, DWORD mode, std::span<const uint8_t> iv,
                                                   std::span<const uint8_t> wrappedKey) {
  static constexpr const char* kTag = "CCryptoMsgDecrypt::_InitDevelopP1";
  if (symmKey_) {
    KM_TRACE_ERROR(kTag, "m_hSymmKey is NOT NULL!");
    return KMR_MISSING_STATE;
  }
  if (iv.size() > sizeof iv_) {
    KM_TRACE_ERROR(kTag, "ulIVLen is wrong! ulIVLen = 0x%x", static_cast<uint32_t>(iv.size()));
    return KMR_LENGTH_OUT_OF_RANGE;
  }
  if (wrappedKey.empty()) {
    KM_TRACE_ERROR(kTag, "lpWrappedKeyBlob is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  std::vector<uint8_t> blob;
  // 128 and 256 are the raw ciphertext lengths; with the 12 header bytes built here, 128 bytes
  // become a 140-byte SIMPLEBLOB, the same size accepted ready-made below.
  if (wrappedKey.size() == kRawKey1024 || wrappedKey.size() == kRawKey2048) {
    // The raw form: the RSA ciphertext least significant byte first, which
    // is what a SIMPLEBLOB holds after its header.
    blob = {SIMPLEBLOB, CUR_BLOB_VERSION, 0, 0};
    // The header's key algorithm is the session algorithm, followed by the exchange algorithm,
    // each written as four little-endian bytes.
    for (const ALG_ID id : {algorithm, static_cast<ALG_ID>(CALG_RSA_KEYX)})
      for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<uint8_t>(id >> shift));
    blob.insert(blob.end(), wrappedKey.begin(), wrappedKey.end());
  } else if (wrappedKey.size() == kRawKey1024 + kSimpleBlobHeaderSize ||
             wrappedKey.size() == kRawKey2048 + kSimpleBlobHeaderSize) {
    blob.assign(wrappedKey.begin(), wrappedKey.end());
  } else {
    KM_TRACE_ERROR(kTag, "lpWrappedKeyBlob is wrong! ulWrappedBlobLen=0x%x", static_cast<uint32_t>(wrappedKey.size()));
    return KMR_LENGTH_OUT_OF_RANGE;
  }
  CapiKey exchange;
  // The exchange key only serves the import and is destroyed when `exchange` leaves scope.
  if (!velk_CryptGetUserKey(prov_, AT_KEYEXCHANGE, exchange.put())) {
    KM_TRACE_ERROR(kTag, "CryptGetUserKey() failed! ulRes=0x%x", velk_get_last_error());
    return LastCapiError();
  }
  if (!velk_CryptImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), exchange.get(), 0, symmKey_.put())) {
    KM_TRACE_ERROR(kTag, "CryptImportKey() failed! ulRes=0x%x", velk_get_last_error());
    return LastCapiError();
  }
  uint8_t zeroIv[sizeof iv_] = {};
  // iv.size() is checked above, so the copy fits and a shorter IV is padded with zero bytes.
  std::memcpy(zeroIv, iv.data(), iv.size());
  cipher_.set_Mode(mode, BlockLength(algorithm));
  return SetKeyMode(kTag, symmKey_.get(), mode, zeroIv);
}

KeyManagerResult CCryptoMsgDecrypt::_InitDevelopP7() {
  static constexpr const char* kTag = "CCryptoMsgDecrypt::_InitDevelopP7";
  if (msg_) {
    KM_TRACE_ERROR(kTag, "m_hDecryptMsg is NOT NULL!");
    return KMR_MISSING_STATE;
  }
  // Kept on the heap in the object because CryptMsgControl in Final needs it after Init returns.
  decryptParam_ = std::make_unique<CMSG_CTRL_DECRYPT_PARA>(
      CMSG_CTRL_DECRYPT_PARA{sizeof(CMSG_CTRL_DECRYPT_PARA), prov_, AT_KEYEXCHANGE, 0});
  // `this` is the callback argument, so the object must not move or be destroyed while msg_ is
  // open.
  const CMSG_STREAM_INFO streamInfo{0xFFFFFFFFu, &CCryptoMsgDecrypt::OnMsgDecoded, this};
  msg_.adopt(velk_CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, &streamInfo));
  if (!msg_) {
    KM_TRACE_ERROR(kTag, "CryptMsgOpenToDecode() failed! ulRes=0x%x", velk_get_last_error());
    return LastCapiError();
  }
  return KMR_SUCCESS;
}

BOOL CCryptoMsgDecrypt::OnMsgDecoded(const void* arg, BYTE* data, DWORD length, BOOL) {
  auto* self = static_cast<CCryptoMsgDecrypt*>(const_cast<void*>(arg));
  // Only the first write failure is kept, and returning TRUE lets decoding go on; Final returns
  // the kept result.
  if (!WriteStreamed("CCryptoMsgDecrypt::OnMsgDecoded", self->stream_.get(), data, length) &&
      self->writeResult_ == KMR_SUCCESS)
    self->writeResult_ = KMR_STREAM_WRITE_FAILED;
  return TRUE;
}

KeyManagerResult CCryptoMsgDecrypt::Update(std::span<const uint8_t> data, bool last) {
  static constexpr const char* kTag = "CCryptoMsgDecrypt::Update";
  if (const KeyManagerResult res = RequireProvider(kTag, prov_); res != KMR_SUCCESS) return res;
  if (const KeyManagerResult res = CheckEnvelopePiece(kTag, data); res != KMR_SUCCESS) return res;
  if (format_ == MSG_FORMAT_P1) {
    const KeyManagerResult result = cipher_.Feed(kTag, symmKey_.get(), data, last, stream_.get());
    // lastSeen_ stays true once a final piece succeeds; a failed final piece does not set it.
    lastSeen_ = lastSeen_ || (result == KMR_SUCCESS && last);
    return result;
  }
  // A message without decrypt parameters could not be finished, so it is refused before more data
  // goes in; a missing message is left to MsgPiece.
  if (msg_ && !decryptParam_) {
    KM_TRACE_ERROR(kTag, "m_pDecryptMsgParam is NULL!");
    return KMR_MISSING_STATE;
  }
  const KeyManagerResult result = MsgPiece(kTag, msg_, "m_hEncryptMsg is NULL!", data, last);
  lastSeen_ = lastSeen_ || (result == KMR_SUCCESS && last);
  return result;
}

KeyManagerResult CCryptoMsgDecrypt::Final(std::span<const uint8_t>, uint8_t*, uint32_t*) {
  static constexpr const char* kTag = "CCryptoMsgDecrypt::Final";
  if (!lastSeen_) {
    KM_TRACE_ERROR(kTag, "The last piece has not come!");
    return KMR_MISSING_STATE;
  }
  if (format_ == MSG_FORMAT_P1) {
    // For P1, nothing is left to do here but release the session key.
    symmKey_.reset();
    return KMR_SUCCESS;
  }
  if (!msg_ || !decryptParam_) {
    KM_TRACE_ERROR(kTag, "m_hDecryptMsg is NULL!");
    return KMR_MISSING_STATE;
  }
  // The decrypt control uses the provider and exchange key named in decryptParam_, and the content
  // reaches the stream through OnMsgDecoded. On failure, the message and parameters are kept.
  if (!velk_CryptMsgControl(msg_.get(), 0, CMSG_CTRL_DECRYPT, decryptParam_.get())) {
    KM_TRACE_ERROR(kTag, "CryptMsgControl() failed! ulRes=0x%x", velk_get_last_error());
    return LastCapiError();
  }
  decryptParam_.reset();
  msg_.reset();
  return writeResult_;
}

}  // namespace tessmoor
