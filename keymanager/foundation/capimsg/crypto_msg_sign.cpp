/*
 * Signs streamed content through a CryptoAPI provider, in one of two forms chosen by format_, and
 * the setters must run before Init. For P1, Init creates a hash with the digest picked from alg
 * and Update feeds it. Final then signs that hash with the container's key and returns the
 * signature in big-endian order. For P7, Init opens a streaming signed-message encoder whose
 * callback, OnMsgEncoded, appends each encoded block to an in-memory stream held in output_.
 * Update passes pieces to that encoder, and Final copies the whole stream out.
 */
#include "foundation/capimsg/crypto_msg_sign.h"

#include "foundation/support/length_rule.h"
#include "foundation/support/trace.h"

#include <openssl/asn1.h>

#include <algorithm>
#include <ctime>

namespace tessmoor {
namespace {

// A P1 signature's buffer: room for a 2048-bit key.
constexpr uint32_t kP1SignatureRoom = 256;

// The current UTC time as a DER UTCTime, the signing-time attribute's value.
std::vector<uint8_t> EncodedSigningTime() {
  // ASN1_UTCTIME_set with a null first argument allocates a new object. The first i2d call, with a
  // null output, only measures the DER length; the second writes into der and advances p. A
  // negative length is clamped to 0, so any failure comes back as an empty vector, which
  // _InitSignP7 treats as an error.
  ASN1_UTCTIME* now = ASN1_UTCTIME_set(nullptr, std::time(nullptr));
  if (now == nullptr) return {};
  std::vector<uint8_t> der(static_cast<size_t>(std::max(i2d_ASN1_UTCTIME(now, nullptr), 0)));
  unsigned char* p = der.data();
  if (!der.empty()) i2d_ASN1_UTCTIME(now, &p);
  ASN1_UTCTIME_free(now);
  return der;
}

}  // namespace

// The order of the checks fixes which error a caller sees first: provider, then the digest taken
// from alg, then the description copied from param, then the RSA bit. The trailing IStream
// argument is not used.
KeyManagerResult CCryptoMsgSign::Init(uint32_t alg, std::span<const uint8_t> param, uint32_t totalLen, IStream*) {
  static constexpr const char* kTag = "CCryptoMsgSign::Init";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult res = RequireProvider(kTag, prov_); res != KMR_SUCCESS) return res;
  ALG_ID digest = 0;
  if (const KeyManagerResult res = ChooseDigest(kTag, alg, digest); res != KMR_SUCCESS) return res;
  if (const KeyManagerResult res = CopyDescription(kTag, param, description_); res != KMR_SUCCESS) return res;
  if ((alg & ALG_KEY_RSA) == 0) {
    KM_TRACE_ERROR(kTag, "Sign alg is wrong! ulAlg=0x%x", alg);
    return KMR_ALGORITHM_NOT_SUPPORTED;
  }
  // Any format other than MSG_FORMAT_P1 takes the P7 path, and there totalLen becomes the content
  // length declared to the encoder.
  return format_ == MSG_FORMAT_P1 ? _InitSignP1(digest) : _InitSignP7(totalLen);
}

KeyManagerResult CCryptoMsgSign::_InitSignP1(ALG_ID digest) {
  static constexpr const char* kTag = "CCryptoMsgSign::_InitSignP1";
  return CreateHash(kTag, prov_, digest, hash_);
}

KeyManagerResult CCryptoMsgSign::_InitSignP7(uint32_t totalLen) {
  static constexpr const char* kTag = "CCryptoMsgSign::_InitSignP7";
  // An open message means an earlier Init was not ended by a full P7 Final, so a second Init is
  // refused rather than replacing it.
  if (cert_ == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pSignCert is NULL!");
    return KMR_MISSING_STATE;
  }
  if (msg_) {
    KM_TRACE_ERROR(kTag, "m_hP7Msg is NOT NULL!");
    return KMR_MISSING_STATE;
  }
  // certBlob points into certDer, so certDer has to stay alive at least until the encoder is
  // opened below.
  const std::vector<uint8_t> certDer = CertificateDer(*cert_);
  const velk_cmsg_blob certBlob{static_cast<DWORD>(certDer.size()), certDer.data()};

  CMSG_SIGNER_ENCODE_INFO signer{};
  signer.cbSize = sizeof signer;
  signer.pCertInfo = &certBlob;
  signer.hCryptProv = prov_;
  signer.dwKeySpec = AT_SIGNATURE;
  // SHA-1 whatever digest Init chose: what every reader of these messages
  // takes.
  signer.HashAlgorithm.pszObjId = VELK_OID_SHA1;

  // These three are declared outside the if so that the pointers stored in signer still point at
  // live objects when the encoder is opened.
  std::vector<uint8_t> signingTime;
  velk_cmsg_blob timeValue{};
  velk_cmsg_attribute timeAttribute{VELK_OID_SIGNING_TIME, 1, &timeValue};
  if ((flags_ & VELK_SIGN_ADD_SIGNING_TIME) != 0) {
    signingTime = EncodedSigningTime();
    if (signingTime.empty()) {
      KM_TRACE_ERROR(kTag, "CryptEncodeObject() failed! ulRes=0x%x", static_cast<uint32_t>(KMR_FAILED));
      return KMR_FAILED;
    }
    timeValue = {static_cast<DWORD>(signingTime.size()), signingTime.data()};
    signer.cAuthAttr = 1;
    signer.rgAuthAttr = &timeAttribute;
  }

  CMSG_SIGNED_ENCODE_INFO info{};
  info.cbSize = sizeof info;
  info.cSigners = 1;
  info.rgSigners = &signer;
  // The same DER that the signer info refers to is also placed in the message's certificate set.
  if ((flags_ & VELK_SIGN_INCLUDE_CERT) != 0) {
    info.cCertEncoded = 1;
    info.rgCertEncoded = &certBlob;
  }

  velk::ComPtr<IStream> stream;
  // The stream is backed by HGLOBAL memory that is freed on release. output_ takes it before the
  // encoder opens, so the callback always finds a stream to write to.
  const HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.put());
  if (FAILED(hr)) {
    KM_TRACE_ERROR(kTag, "CreateStreamOnHGlobal() failed! ulRes=0x%x", static_cast<uint32_t>(hr));
    return static_cast<KeyManagerResult>(hr);
  }
  output_ = std::move(stream);
  // The last member is the argument OnMsgEncoded receives. The handler must therefore stay at the
  // same address while the message is open.
  const CMSG_STREAM_INFO streamInfo{totalLen, &CCryptoMsgSign::OnMsgEncoded, this};
  // Without VELK_SIGNATTACH_MSG the message is detached: the content is signed but not written
  // into the output.
  const DWORD openFlags = (flags_ & VELK_SIGNATTACH_MSG) != 0 ? 0 : CMSG_DETACHED_FLAG;
  msg_.adopt(velk_CryptMsgOpenToEncode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, openFlags,
                                       CMSG_SIGNED, &info, VELK_OID_PKCS7_DATA, &streamInfo));
  if (!msg_) {
    KM_TRACE_ERROR(kTag, "CryptMsgOpenToEncode() failed! ulRes=0x%x", velk_get_last_error());
    return LastCapiError();
  }
  return KMR_SUCCESS;
}

// arg is the this pointer given in the stream info. The number of bytes written is only traced,
// and the callback returns TRUE every time, so encoding continues.
BOOL CCryptoMsgSign::OnMsgEncoded(const void* arg, BYTE* data, DWORD length, BOOL final) {
  static constexpr const char* kTag = "CCryptoMsgSign::OnMsgEncoded";
  const auto* self = static_cast<const CCryptoMsgSign*>(arg);
  ULONG written = 0;
  if (self->output_) self->output_->Write(data, length, &written);
  KM_TRACE(kTag, "Recieved length:0x%x, written length:0x%x, fFinal:%d", length, written, final);
  return TRUE;
}

// P1 passes every piece, empty ones included, to the hash. P7 refuses an empty piece and hands
// last on to MsgPiece together with the message handle.
KeyManagerResult CCryptoMsgSign::Update(std::span<const uint8_t> data, bool last) {
  static constexpr const char* kTag = "CCryptoMsgSign::Update";
  if (const KeyManagerResult res = RequireProvider(kTag, prov_); res != KMR_SUCCESS) return res;
  if (format_ == MSG_FORMAT_P1) return HashPiece(kTag, hash_, data);
  if (data.empty()) {
    KM_TRACE_ERROR(kTag, "lpInData is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  return MsgPiece(kTag, msg_, "m_hP7Msg is NULL!", data, last);
}

KeyManagerResult CCryptoMsgSign::Final(std::span<const uint8_t>, uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "CCryptoMsgSign::Final";
  if (const KeyManagerResult res = RequireProvider(kTag, prov_); res != KMR_SUCCESS) return res;
  return format_ == MSG_FORMAT_P1 ? _FinalSignP1(out, outLen) : _FinalSignP7(out, outLen);
}

KeyManagerResult CCryptoMsgSign::_FinalSignP1(uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "CCryptoMsgSign::_FinalSignP1";
  if (!hash_) {
    KM_TRACE_ERROR(kTag, "m_hHash is NULL!");
    return KMR_MISSING_STATE;
  }
  // CheckOutLength works against the 256-byte room. When it returns a value, that is the answer
  // and the hash stays in place, so a length query followed by the real call signs only once.
  if (outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "pulResLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (const auto answered = CheckOutLength(
          {kTag, "Return HASH length:0x%x", "Buffer is too small! Request length is:0x%x"}, kP1SignatureRoom,
          out, outLen)) {
    return *answered;
  }
  const char* description = description_[0] != '\0' ? description_ : nullptr;
  std::vector<uint8_t> signature(kP1SignatureRoom);
  DWORD length = kP1SignatureRoom;
  // The signature key is tried first. Only NTE_NO_KEY or NTE_BAD_KEYSET leads to a retry with the
  // exchange key; any other failure drops the hash and returns the provider's code as the result.
  if (!velk_CryptSignHashA(hash_.get(), AT_SIGNATURE, description, 0, signature.data(), &length)) {
    const uint32_t first = velk_get_last_error();
    if (first != NTE_NO_KEY && first != NTE_BAD_KEYSET) {
      KM_TRACE_ERROR(kTag, "CryptSignHashA() failed within AT_SIGNATURE! ulRes = 0x%x", first);
      hash_.reset();
      return static_cast<KeyManagerResult>(first);
    }
    KM_TRACE(kTag, "CryptSignHashA() failed with NTE_NO_KEY(0x%x)! Try to use AT_KEYEXCHANGE to sign...", first);
    // length is reset because the failed call may have changed it.
    length = kP1SignatureRoom;
    if (!velk_CryptSignHashA(hash_.get(), AT_KEYEXCHANGE, description, 0, signature.data(), &length)) {
      KM_TRACE_ERROR(kTag, "CryptSignHashA() failed within AT_KEYEXCHANGE also! ulRes = 0x%x", velk_get_last_error());
      hash_.reset();
      return KMR_NO_KEY;
    }
  }
  // CryptSignHash writes the signature least significant byte first. Trimming to length and
  // reversing gives big-endian order: a 128-byte signature comes back as 128 bytes, with
  // CryptoAPI's first byte last.
  signature.resize(length);
  std::reverse(signature.begin(), signature.end());
  // The hash is dropped once signing has been attempted, so another signature needs a new Init.
  hash_.reset();
  return CopyOut(kTag, signature, out, outLen);
}

KeyManagerResult CCryptoMsgSign::_FinalSignP7(uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "CCryptoMsgSign::_FinalSignP7";
  if (!output_) {
    KM_TRACE_ERROR(kTag, "m_pOutputStream is NULL!");
    return KMR_MISSING_STATE;
  }
  if (outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "pulOutLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // The encoded message's length is the stream's size. A null out only reports that length, and a
  // smaller buffer goes to CopyOut; in both cases the stream and message are kept for a retry.
  STATSTG stat{};
  output_->Stat(&stat, 1);
  std::vector<uint8_t> encoded(static_cast<size_t>(stat.cbSize.QuadPart));
  if (out == nullptr) {
    KM_TRACE(kTag, "Return signature length:0x%x", static_cast<uint32_t>(encoded.size()));
    return CopyOut(encoded, out, outLen);
  }
  if (*outLen < encoded.size()) return CopyOut(kTag, encoded, out, outLen);
  LARGE_INTEGER start{};
  ULONG read = 0;
  // After the callback's writes the stream position is at the end, so it is rewound before
  // reading, and encoded is cut to what Read returned.
  output_->Seek(start, STREAM_SEEK_SET, nullptr);
  output_->Read(encoded.data(), static_cast<ULONG>(encoded.size()), &read);
  encoded.resize(read);
  // Only a complete read releases the stream and the message.
  output_.reset();
  msg_.reset();
  return CopyOut(kTag, encoded, out, outLen);
}

}  // namespace tessmoor
