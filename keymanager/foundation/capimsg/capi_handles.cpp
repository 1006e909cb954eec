/*
 * Shared steps of the CryptoAPI message handlers. Each logs a failure under the caller's tag and
 * returns a KeyManagerResult: KMR_MISSING_STATE for a handle in the wrong state, and the thread's
 * last CryptoAPI error when a provider call fails. Handles live in CapiHandle owners that the
 * handlers keep, so CreateHash makes the hash that HashPiece later feeds.
 */
#include "foundation/capimsg/capi_handles.h"

#include "foundation/support/trace.h"

#include <algorithm>
#include <cstring>

namespace tessmoor {

KeyManagerResult RequireProvider(const char* tag, HCRYPTPROV prov) {
  if (prov != 0) return KMR_SUCCESS;
  KM_TRACE_ERROR(tag, "m_hProv is NULL!");
  return KMR_MISSING_STATE;
}

KeyManagerResult CreateHash(const char* tag, HCRYPTPROV prov, ALG_ID digest, CapiHash& hash) {
  // Refuses to replace a live hash; put() would otherwise destroy it silently.
  if (hash) {
    KM_TRACE_ERROR(tag, "m_hHash is NOT NULL!");
    return KMR_MISSING_STATE;
  }
  if (!velk_CryptCreateHash(prov, digest, 0, 0, hash.put())) {
    KM_TRACE_ERROR(tag, "CryptCreateHash() failed! ulRes=0x%x", velk_get_last_error());
    return LastCapiError();
  }
  return KMR_SUCCESS;
}

KeyManagerResult HashPiece(const char* tag, const CapiHash& hash, std::span<const uint8_t> data) {
  // The empty check comes first, so an empty piece is KMR_BAD_ARGUMENT even when there is no hash.
  if (data.empty()) {
    KM_TRACE_ERROR(tag, "lpInData is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (!hash) {
    KM_TRACE_ERROR(tag, "m_hHash is NULL!");
    return KMR_MISSING_STATE;
  }
  if (!velk_CryptHashData(hash.get(), data.data(), static_cast<DWORD>(data.size()), 0)) {
    KM_TRACE_ERROR(tag, "CryptHashData() failed! ulRes=0x%x", velk_get_last_error());
    return LastCapiError();
  }
  return KMR_SUCCESS;
}

KeyManagerResult MsgPiece(const char* tag, const CapiMsg& msg, const char* missing, std::span<const uint8_t> data,
                          bool last) {
  if (!msg) {
    KM_TRACE_ERROR(tag, "%s", missing);
    return KMR_MISSING_STATE;
  }
  // Unlike HashPiece, an empty piece is not refused; it reaches CryptMsgUpdate with `last` as the
  // final flag.
  if (!velk_CryptMsgUpdate(msg.get(), data.data(), static_cast<DWORD>(data.size()), last)) {
    KM_TRACE_ERROR(tag, "CryptMsgUpdate() failed! ulRes=0x%x", velk_get_last_error());
    return LastCapiError();
  }
  return KMR_SUCCESS;
}

KeyManagerResult ChooseDigest(const char* tag, uint32_t flags, ALG_ID& digest) {
  struct Row {
    uint32_t bit;
    ALG_ID digest;
    const char* line;
  };
  static constexpr Row kRows[] = {
      {ALG_DIGEST_SHA1, CALG_SHA1, "Use SHA1!"},
      {ALG_DIGEST_SHA256, CALG_SHA_256, "Use SHA256!"},
      {ALG_DIGEST_MD5, CALG_MD5, "Use MD5!"},
  };
  // The first set bit in row order wins: flags holding both the SHA-256 and MD5 bits give
  // CALG_SHA_256.
  for (const Row& row : kRows) {
    if ((flags & row.bit) != 0) {
      KM_TRACE(tag, "%s", row.line);
      digest = row.digest;
      return KMR_SUCCESS;
    }
  }
  KM_TRACE_ERROR(tag, "Hash alg is wrong! ulAlg=0x%x", flags);
  return KMR_ALGORITHM_NOT_SUPPORTED;
}

KeyManagerResult CopyDescription(const char* tag, std::span<const uint8_t> param,
                                 char (&description)[kDescriptionSize]) {
  // Zeroing first leaves an empty string on the error path and terminates the text on success: 255
  // bytes fit with the last byte left zero, 256 are refused.
  std::memset(description, 0, kDescriptionSize);
  if (param.size() > kDescriptionSize - 1) {
    KM_TRACE_ERROR(tag, "Description is too long! length=0x%x", static_cast<uint32_t>(param.size()));
    return KMR_LENGTH_OUT_OF_RANGE;
  }
  std::copy(param.begin(), param.end(), description);
  return KMR_SUCCESS;
}

std::vector<uint8_t> CertificateDer(const CX509Certificate& cert) {
  uint32_t size = 0;
  const uint8_t* der = velk_cert_encoded(cert.get_CertContext(), &size);
  // The bytes are copied into the vector; a null encoding gives an empty one.
  return der == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(der, der + size);
}

KeyManagerResult WriteToStream(const char* tag, IStream* stream, std::span<const uint8_t> bytes) {
  // An empty write succeeds without touching the stream.
  if (bytes.empty()) return KMR_SUCCESS;
  ULONG written = 0;
  const HRESULT hr = stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  // A short write is a failure even when hr reports success, and then the traced code is that
  // success value.
  if (FAILED(hr) || written != bytes.size()) {
    KM_TRACE_ERROR(tag, "Write data to stream failed! ulRes=0x%x", static_cast<uint32_t>(hr));
    return KMR_STREAM_WRITE_FAILED;
  }
  return KMR_SUCCESS;
}

}  // namespace tessmoor
