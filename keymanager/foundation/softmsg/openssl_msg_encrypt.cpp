/*
 * Writes a P1 envelope to a caller's stream. Init checks the recipient certificate and settings
 * and makes a fresh session key. It opens an OpenSSL encryption context with that key and iv_,
 * wraps the key under the certificate's public key and writes the envelope header. Update encrypts
 * each piece and writes the ciphertext at once, and Final writes what the context still holds and
 * drops the context. ctx_ marks an open operation: it is stored only at the end of a successful
 * Init and taken by Final, so calls must run setters, Init, Update, then Final.
 */
#include "foundation/softmsg/openssl_msg_encrypt.h"

#include "foundation/crypto/algorithm_ids.h"
#include "foundation/crypto/openssl_asn1.h"
#include "foundation/crypto/openssl_key.h"
#include "foundation/crypto/secure_bytes.h"
#include "foundation/crypto/sm2_cipher.h"
#include "foundation/crypto/sm2_policy.h"
#include "foundation/crypto/software_keys.h"
#include "foundation/support/length_rule.h"
#include "foundation/support/trace.h"

#include <cstring>

namespace tessmoor {
namespace {

// Message for a short output buffer, shared by the length check and the copy in _WrapSymmKeyData.
constexpr const char* kTooSmall = "Buffer is too small! Requested length:0x%x";

// Piece size rule for Update. A multiple of 16 is also a multiple of 8, so the DES and 3DES pieces
// before the last are whole blocks too.
constexpr size_t kBlock = 16;
// Longest session key _WrapSymmKeyData accepts; 129 bytes is refused with KMR_LENGTH_OUT_OF_RANGE.
constexpr size_t kMaxSessionKey = 128;
// Room for EVP_EncryptFinal_ex, which writes at most one block.
constexpr uint32_t kFinalBuffer = 1280;

}  // namespace

// Succeeds only when the stream takes every byte. A short write counts as a failure, and empty
// input succeeds without touching the stream.
KeyManagerResult COpenSSLMsgEncrypt::Write(const char* tag, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return KMR_SUCCESS;
  ULONG written = 0;
  const HRESULT hr = stream_->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  if (FAILED(hr) || written != bytes.size()) {
    KM_TRACE_ERROR(tag, "Write data to stream failed! ret=0x%x", static_cast<uint32_t>(hr));
    return KMR_STREAM_WRITE_FAILED;
  }
  return KMR_SUCCESS;
}

// Every refusal up to the null-stream check happens before the stream is retained, so a refused
// call neither holds nor writes to it.
KeyManagerResult COpenSSLMsgEncrypt::Init(uint32_t alg, std::span<const uint8_t>, uint32_t, IStream* out) {
  static constexpr const char* kTag = "COpenSSLMsgEncrypt::Init";
  KM_TRACE_BEGIN(kTag);
  if (cert_.empty()) {
    KM_TRACE_ERROR(kTag, "m_pCryptoCert is NULL!");
    return KMR_MISSING_STATE;
  }
  if (ctx_) {
    KM_TRACE_ERROR(kTag, "m_pSymmCtx is NOT NULL!");
    return KMR_MISSING_STATE;
  }
  if (envelopeType_ == ENVELOPE_P7) {
    KM_TRACE_ERROR(kTag, "Envelop type is wrong, don't support PKCS7!");
    return KMR_BAD_ARGUMENT;
  }
  if (alg & SYM_SM1_ECB) {
    KM_TRACE_ERROR(kTag, "Don't support SGD_SM1_ECB in this case!");
    return KMR_ALGORITHM_NOT_SUPPORTED;
  }
  if (out == nullptr) {
    KM_TRACE_ERROR(kTag, "pOutputStream is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // From here on a failure leaves stream_ held but ctx_ empty, so Update and Final still answer
  // KMR_MISSING_STATE.
  stream_ = velk::ComPtr<IStream>::Retain(out);

  // Algorithms without an OpenSSL cipher name, such as SM1 CBC, are refused here as bad arguments.
  const SymmetricAlgorithm* row = FindSymmetricAlgorithm(alg);
  if (row == nullptr || row->openssl == nullptr) {
    KM_TRACE_ERROR(kTag, "ulAlg is wrong! ulAlg=0x%x", alg);
    return KMR_BAD_ARGUMENT;
  }
  // _GenSymmKey: a fresh session key of the algorithm's length.
  uint32_t keyLen = 0;
  // First call of the two-call convention: a null buffer only reports the key length.
  COpenSSLKey::generateSymmKey(alg, nullptr, &keyLen);
  SecureBytes key(keyLen);
  if (const KeyManagerResult res = COpenSSLKey::generateSymmKey(alg, key.data(), &keyLen); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "_GenSymmKey() failed! ret=0x%x", res);
    return res;
  }

  InitializeOpenSsl();
  EvpCipherPtr cipher(EVP_CIPHER_fetch(nullptr, row->openssl, nullptr));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  const int ret = cipher && ctx ? EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), iv_, nullptr) : 0;
  if (ret != 1) {
    KM_TRACE_ERROR(kTag, "Init key data failed! ret=0x%x", static_cast<uint32_t>(ret));
    return KMR_FAILED;
  }
  // With padding off, Update fills the last piece with zeros to whole blocks itself.
  if (padding_ == 0) EVP_CIPHER_CTX_set_padding(ctx.get(), 0);

  std::vector<uint8_t> der;
  // Gives the DER whether the certificate was set as bytes or as an object.
  if (const KeyManagerResult res = cert_.Der(kTag, "m_pCryptoCert", der); res != KMR_SUCCESS) return res;
  uint8_t wrapped[kWrappedKeyBufferSize];
  uint32_t wrappedLen = sizeof wrapped;
  if (const KeyManagerResult res = _WrapSymmKeyData(der, key.span(), envelopeType_, wrapped, &wrappedLen);
      res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "Export session key failed! ret=0x%x", res);
    return res;
  }
  // The header carries the wrapped key. If writing it fails, no context is kept and the operation
  // has not started.
  if (const KeyManagerResult res = Write(kTag, MakeP1EnvelopeHeader({wrapped, wrappedLen})); res != KMR_SUCCESS) {
    return res;
  }
  // Stored last so that only a fully started operation lets Update and Final run.
  ctx_ = std::move(ctx);
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult COpenSSLMsgEncrypt::Update(std::span<const uint8_t> data, bool last) {
  static constexpr const char* kTag = "COpenSSLMsgEncrypt::Update";
  KM_TRACE_BEGIN(kTag);
  if (!ctx_) {
    KM_TRACE_ERROR(kTag, "m_pSymmCtx is NULL!");
    return KMR_MISSING_STATE;
  }
  if (data.data() == nullptr || data.empty()) {
    KM_TRACE_ERROR(kTag, "lpInData is NULL or ulInLen is 0!");
    return KMR_BAD_ARGUMENT;
  }
  // Limit is 0x100000 bytes; exactly that much is accepted.
  if (data.size() > kMaxEnvelopePiece) {
    KM_TRACE_ERROR(kTag, "ulInLen is wrong! The max length in one times is :0x%x", kMaxEnvelopePiece);
    return KMR_LENGTH_OUT_OF_RANGE;
  }
  if (!last && data.size() % kBlock != 0) {
    KM_TRACE_ERROR(kTag, "ulInLen is wrong! ulInLen=0x%zx", data.size());
    return KMR_LENGTH_OUT_OF_RANGE;
  }
  // Without padding the last piece is filled with zeros to whole blocks.
  std::vector<uint8_t> piece(data.begin(), data.end());
  // Example: a last piece of 7 bytes without padding becomes 16, and 20 bytes becomes 32, which is
  // also whole 8-byte DES blocks.
  if (last && padding_ == 0 && piece.size() % kBlock != 0) piece.resize((piece.size() / kBlock + 1) * kBlock, 0);
  // EVP_EncryptUpdate may return up to the input plus one block less a byte; 256 extra bytes cover
  // every block size here.
  std::vector<uint8_t> out(piece.size() + 256);
  int n = 0;
  // With padding on, OpenSSL keeps back the last full block until Final. For example, 100 bytes of
  // AES give 96 bytes here and 16 from Final.
  if (EVP_EncryptUpdate(ctx_.get(), out.data(), &n, piece.data(), static_cast<int>(piece.size())) != 1) {
    KM_TRACE_ERROR(kTag, "EVP_EncryptUpdate() failed!");
    return KMR_FAILED;
  }
  if (const KeyManagerResult res = Write(kTag, {out.data(), static_cast<size_t>(n)}); res != KMR_SUCCESS) return res;
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult COpenSSLMsgEncrypt::Final(std::span<const uint8_t>, uint8_t*, uint32_t*) {
  static constexpr const char* kTag = "COpenSSLMsgEncrypt::Final";
  KM_TRACE_BEGIN(kTag);
  if (!ctx_) {
    KM_TRACE_ERROR(kTag, "m_pSymmCtx is NULL!");
    return KMR_MISSING_STATE;
  }
  if (!stream_) {
    KM_TRACE_ERROR(kTag, "m_pOutputStream is NULL!");
    return KMR_MISSING_STATE;
  }
  // Taking the context first ends the operation even when finalising or writing fails, so a second
  // Final gets KMR_MISSING_STATE.
  CipherCtxPtr ctx = std::move(ctx_);  // freed in every case
  uint8_t out[kFinalBuffer];
  int n = 0;
  // With padding this writes the final padded block. Without padding Update already gave whole
  // blocks, so n is 0 and nothing is added.
  if (const int ret = EVP_EncryptFinal_ex(ctx.get(), out, &n); ret != 1) {
    KM_TRACE_ERROR(kTag, "EVP_EncryptFinal() final failed! ret=0x%x", static_cast<uint32_t>(ret));
    return KMR_FAILED;
  }
  if (const KeyManagerResult res = Write(kTag, {out, static_cast<size_t>(n)}); res != KMR_SUCCESS) return res;
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult COpenSSLMsgEncrypt::_WrapSymmKeyData(std::span<const uint8_t> certDer, std::span<const uint8_t> key,
                                                      uint32_t envelopeType, uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "COpenSSLMsgEncrypt::_WrapSymmKeyData";
  if (certDer.empty()) {
    KM_TRACE_ERROR(kTag, "cert is NULL！");
    return KMR_BAD_ARGUMENT;
  }
  if (key.data() == nullptr || key.empty()) {
    KM_TRACE_ERROR(kTag, "key is NULL！");
    return KMR_BAD_ARGUMENT;
  }
  if (outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "wrapped_len is NULL！");
    return KMR_BAD_ARGUMENT;
  }
  if (key.size() > kMaxSessionKey) {
    KM_TRACE_ERROR(kTag, "key_len is wrong! key_len = 0x%zx", key.size());
    return KMR_LENGTH_OUT_OF_RANGE;
  }
  // Answers a null-buffer length query with 512, or a buffer under 512 bytes, before any
  // certificate or key work.
  if (const auto answered = CheckOutLength(LengthLog{kTag, nullptr, kTooSmall}, kWrappedKeyBufferSize, out, outLen)) {
    return *answered;
  }
  // Bytes that are not a certificate end here with KMR_FAILED.
  X509Ptr cert = DecodeCertificate(certDer);
  if (!cert) {
    KM_TRACE_ERROR(kTag, "d2i_X509() failed!");
    return KMR_FAILED;
  }
  EvpPkeyPtr pkey = CertificatePublicKey(cert.get());
  if (!pkey) {
    KM_TRACE_ERROR(kTag, "X509_get_pubkey() failed!");
    return KMR_FAILED;
  }
  const bool rsa = IsRsaKey(pkey.get());
  if (rsa) {
    // The readers know wrapped RSA keys of 128 and 256 bytes only.
    const int bits = EVP_PKEY_get_bits(pkey.get());
    if (bits != 1024 && bits != 2048) {
      KM_TRACE_ERROR(kTag, "RSA key length is not supported! bits=%d", bits);
      return KMR_NOT_SUPPORTED;
    }
  } else if (!IsSm2Key(pkey.get())) {
    KM_TRACE_ERROR(kTag, "X509 certificate public key type is unknown!");
    return KMR_FAILED;
  }
  std::vector<uint8_t> cipher;
  // The session key is encrypted under the certificate's public key; the result's form depends on
  // the key type and is reshaped below.
  if (!PkeyEncrypt(pkey.get(), key, cipher)) {
    KM_TRACE_ERROR(kTag, "EVP_PKEY_encrypt() failed！");
    return KMR_FAILED;
  }

  std::vector<uint8_t> wrapped;
  if (rsa) {
    wrapped = std::move(cipher);
    // RSA ciphertext is stored in reversed byte order, so a 1024-bit key gives 128 reversed bytes.
    ReverseBytes(wrapped);
  } else if (envelopeType == ENVELOPE_SM2_DER) {
    wrapped = std::move(cipher);
  } else {
    // The buffer is sized to the blob header plus the whole DER length as an upper bound, then cut
    // to the cipher length the blob records.
    std::vector<uint8_t> blob(sm2blob::kCipher + cipher.size());
    if (const KeyManagerResult res = COpenSSLASN1::d2i_SM2Cipher(cipher, blob); res != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "d2i_SM2Cipher() failed! res=0x%x", res);
      return KMR_FAILED;
    }
    blob.resize(sm2blob::kCipher + sm2blob::CipherLen(blob));
    // Envelope type 0 is treated like SM2 raw. Any other non-DER type, such as P1, goes through
    // Raw2Normal with its own two-call convention.
    if (envelopeType == ENVELOPE_SM2_RAW || envelopeType == 0) {
      wrapped = std::move(blob);
    } else {
      uint32_t len = 0;
      KeyManagerResult res = CSM2CipherConvert::Raw2Normal(blob, nullptr, &len);
      if (res == KMR_SUCCESS) {
        wrapped.resize(len);
        res = CSM2CipherConvert::Raw2Normal(blob, wrapped.data(), &len);
      }
      if (res != KMR_SUCCESS) {
        KM_TRACE_ERROR(kTag, "Raw2Normal() failed! res=0x%x", res);
        return KMR_FAILED;
      }
    }
  }
  // A short buffer cannot happen with keys of at most 128 bytes.
  return CopyOut(LengthLog{kTag, nullptr, kTooSmall}, std::span<const uint8_t>(wrapped), out, outLen);
}

}  // namespace tessmoor
