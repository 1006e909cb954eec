/*
 * Seals data in an envelope with a session key made on an SKF token, and opens such envelopes.
 * CGMMsgEncrypt::Init exports a session key wrapped under the certificate's RSA or SM2 key, writes
 * a four-byte little-endian length and the wrapped key to the output stream, then starts
 * encryption; Update and Final write the token's ciphertext to that stream. CGMMsgDecrypt::Init
 * takes the wrapped key as its parameter, imports it and starts decryption, after which Update and
 * Final write plaintext. Each object holds one session key from Init until Final or destruction,
 * so calls run Init, any Updates, then Final.
 */
#include "devices/gm_msg_envelope.h"

#include "devices/device_types.h"
#include "devices/gm_msg_hash.h"
#include "devices/skf_error.h"
#include "devices/skf_key_records.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/crypto/openssl_asn1.h"
#include "foundation/crypto/secure_bytes.h"
#include "foundation/crypto/sm2_cipher.h"
#include "foundation/support/trace.h"

#include <algorithm>
#include <array>
#include <vector>

namespace tessmoor {
namespace {

// Room for the token's output from one update or final call; kBlock is the block length inputs are
// checked against, and kIvLength the IV length used while the parameter block has none.
constexpr uint32_t kOutputBuffer = 1280;
constexpr uint32_t kBlock = 16;
constexpr uint32_t kIvLength = 16;

// One row of the table below: the key manager's symmetric algorithm and the SKF identifier it maps
// to.
struct SymmetricRow {
  uint32_t own;
  uint32_t skf;
};

// AES does not follow the SM1/SM4 pattern (ECB ...01, CBC ...02).
constexpr SymmetricRow kSymmetric[] = {
    {SYM_SM1_ECB, 0x101},    {SYM_SM1_CBC, 0x102},    {SYM_SM4_ECB, 0x401},    {SYM_SM4_CBC, 0x402},
    {SYM_AES128_CBC, 0x501}, {SYM_AES128_ECB, 0x502}, {SYM_AES192_CBC, 0x504}, {SYM_AES192_ECB, 0x508},
    {SYM_AES256_CBC, 0x510}, {SYM_AES256_ECB, 0x511},
};

// The record form of an SM2-wrapped key: 164 bytes and CipherLen more, in
// the room the SKF records give.
bool IsCipherRecord(std::span<const uint8_t> wrapped) {
  // Outside these bounds the CipherLen field is not read at all. Example: a blob whose CipherLen
  // reads 16 passes only when it is exactly kCipher + 16 bytes long.
  if (wrapped.size() < sm2blob::kCipher || wrapped.size() > kSkfWrappedKeyBuffer) return false;
  return sm2blob::CipherLen(wrapped) == wrapped.size() - sm2blob::kCipher;
}

KeyManagerResult WriteTo(IStream* stream, const char* tag, const uint8_t* data, uint32_t length) {
  // An empty write is skipped without touching the stream. A short write fails just like a failed
  // HRESULT, both as KMR_STREAM_WRITE_FAILED.
  if (length == 0) return KMR_SUCCESS;
  ULONG written = 0;
  const HRESULT hr = stream->Write(data, length, &written);
  if (FAILED(hr) || written != length) {
    KM_TRACE_ERROR(tag, "Write data to stream failed! ulRes=0x%x", static_cast<uint32_t>(hr));
    return KMR_STREAM_WRITE_FAILED;
  }
  return KMR_SUCCESS;
}

// The state Final needs: the proxy, the output stream and the session key.
KeyManagerResult CheckFinalState(const char* tag, const CGMDeviceProxy* proxy, IStream* stream,
                                 HANDLE key) {
  if (proxy == nullptr) {
    KM_TRACE_ERROR(tag, "m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  if (stream == nullptr) {
    KM_TRACE_ERROR(tag, "m_pOutputStream is NULL!");
    return KMR_MISSING_STATE;
  }
  if (key == nullptr) {
    KM_TRACE_ERROR(tag, "m_hSymmKey is NULL!");
    return KMR_MISSING_STATE;
  }
  return KMR_SUCCESS;
}

// Ends the token cipher with `entry` (its name in `entryName`) and writes its
// last output to the stream.
template <typename Entry>
KeyManagerResult FinishCipher(const CGMDeviceProxy& proxy, Entry entry, const char* entryName,
                              const char* tag, HANDLE key, IStream* stream, std::span<uint8_t> output) {
  ULONG outLen = static_cast<ULONG>(output.size());
  const ULONG rc = proxy.Call(entry, key, output.data(), &outLen);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(tag, "%s() failed! ulRes=0x%x", entryName, rc);
    return ConvertSkfError(rc);
  }
  // The written length is clamped to the buffer, so a length the token reports above output.size()
  // never reads past it; SKF failures above are translated with ConvertSkfError.
  return WriteTo(stream, tag, output.data(), std::min<uint32_t>(outLen, output.size()));
}

}  // namespace

// Linear search of kSymmetric; 0 stands for an unmapped algorithm, and both Init methods refuse it
// as KMR_BAD_ARGUMENT.
uint32_t SkfSymmetricAlgId(uint32_t alg) {
  for (const SymmetricRow& row : kSymmetric) {
    if (row.own == alg) return row.skf;
  }
  return 0;
}

CGMMsgEncrypt::CGMMsgEncrypt(const CGMDeviceProxy* proxy, HCONTAINER container, uint32_t dataFormat,
                             const CX509Certificate* cert, uint32_t padding)
    : m_pGMProxy(proxy), m_hCon(container), m_dataFormat(dataFormat), m_pCryptoCert(cert) {
  // Only the padding type is set here; IVLen is filled with kIvLength by Init while it is still
  // zero.
  m_param.PaddingType = padding;
}

CGMMsgEncrypt::~CGMMsgEncrypt() { CloseKey(); }

void CGMMsgEncrypt::CloseKey() {
  // The handle is nulled in every case, so a second call does nothing and Init may start a new
  // session after Final.
  if (m_hSymmKey != nullptr && m_pGMProxy != nullptr) m_pGMProxy->Call(&SkfEntryPoints::SKF_CloseHandle, m_hSymmKey);
  m_hSymmKey = nullptr;
}

KeyManagerResult CGMMsgEncrypt::Write(const char* tag, const uint8_t* data, uint32_t length) {
  return WriteTo(m_pOutputStream.get(), tag, data, length);
}

KeyManagerResult CGMMsgEncrypt::Init(uint32_t alg, std::span<const uint8_t> /*param*/, uint32_t /*totalLen*/,
                                     IStream* out) {
  static constexpr const char* kTag = "CGMMsgEncrypt::Init";
  KM_TRACE_BEGIN(kTag);
  if (m_pGMProxy == nullptr || m_hCon == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pGMProxy or m_hCon is NULL!");
    return KMR_MISSING_STATE;
  }
  if (m_pCryptoCert == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pCryptoCert is NULL!");
    return KMR_MISSING_STATE;
  }
  // A live session key means Init already succeeded and Final has not run; a second Init is
  // refused and the handle is kept.
  if (m_hSymmKey != nullptr) {
    KM_TRACE_ERROR(kTag, "m_hSymmKey is NOT NULL!");
    return KMR_MISSING_STATE;
  }
  if (out == nullptr) {
    KM_TRACE_ERROR(kTag, "pOutputStream is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  const uint32_t skfAlg = SkfSymmetricAlgId(alg);
  if (skfAlg == 0) {
    KM_TRACE_ERROR(kTag, "ulAlg is wrong! ulAlg=0x%x", alg);
    return KMR_BAD_ARGUMENT;
  }
  if (m_param.IVLen == 0) m_param.IVLen = kIvLength;

  PublicKeyBlob blob;
  if (const KeyManagerResult rc = CertificatePublicKey(*m_pCryptoCert, blob); rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "get_PublicKey() failed! ulRes=0x%x", rc);
    return rc;
  }
  KM_TRACE(kTag, "The encrypt cerificate alg:0x%x", static_cast<uint32_t>(blob.keyAlgorithm));
  std::array<uint8_t, kSkfWrappedKeyBuffer> exported{};
  std::vector<uint8_t> wrapped;
  HANDLE key = nullptr;
  ULONG rc;
  // RSA keys allow only data format 1; SM2 keys allow 1, 3 and 4, which decide how the wrapped key
  // is written below.
  if (blob.keyAlgorithm == KEY_ALG_RSA) {
    if (m_dataFormat != 1) {
      KM_TRACE_ERROR(kTag, "Envelop type is wrong! m_ulEnvelopType=0x%x", m_dataFormat);
      return KMR_BAD_ARGUMENT;
    }
    RSAPUBLICKEYBLOB record = SkfRsaPublicKey(blob);
    ULONG length = exported.size();
    rc = m_pGMProxy->Call(&SkfEntryPoints::SKF_RSAExportSessionKey, m_hCon, skfAlg, &record, exported.data(),
                          &length, &key);
    if (rc == SAR_OK) {
      // The library puts the card's two-byte key reference before the
      // RSA ciphertext; the envelope holds the ciphertext alone, reversed.
      const size_t modulus = record.BitLen / 8;
      // Example: a 2048-bit key has a 256-byte modulus; an export of 258 bytes skips the first 2
      // and keeps 256, one of 256 bytes is kept whole, and anything shorter than skip plus modulus
      // is refused after the new key handle is closed.
      const size_t skip = length == modulus + 2 ? 2 : 0;
      if (length < skip + modulus || length > exported.size()) {
        KM_TRACE_ERROR(kTag, "Wrapped key length is wrong! ulLen=0x%x", static_cast<uint32_t>(length));
        m_pGMProxy->Call(&SkfEntryPoints::SKF_CloseHandle, key);
        return KMR_INVALID_DATA;
      }
      wrapped.assign(exported.begin() + skip, exported.begin() + skip + modulus);
      std::reverse(wrapped.begin(), wrapped.end());
    }
  } else if (blob.keyAlgorithm == KEY_ALG_SM2) {
    if (m_dataFormat != 1 && m_dataFormat != 3 && m_dataFormat != 4) {
      KM_TRACE_ERROR(kTag, "Envelop type is wrong! m_ulEnvelopType=0x%x", m_dataFormat);
      return KMR_BAD_ARGUMENT;
    }
    ECCPUBLICKEYBLOB record = SkfEccPublicKey(blob);
    // The CipherLen field of the record buffer is preset to 128 before the token fills it.
    sm2blob::SetCipherLen(exported, 128);
    rc = m_pGMProxy->Call(&SkfEntryPoints::SKF_ECCExportSessionKey, m_hCon, skfAlg, &record,
                          reinterpret_cast<ECCCIPHERBLOB*>(exported.data()), &key);
    if (rc == SAR_OK) {
      const uint32_t cipherLen = sm2blob::CipherLen(exported);
      KeyManagerResult formed = KMR_SUCCESS;
      // The returned CipherLen must be nonzero and fit in the buffer after the fixed part. Format
      // 1 uses Raw2Normal, first asking the size with a null buffer, then filling the vector;
      // format 4 DER-encodes the record; format 3 copies the record cut to kCipher plus CipherLen
      // bytes. A failure closes the exported key, not yet held in m_hSymmKey.
      if (cipherLen == 0 || cipherLen > exported.size() - sm2blob::kCipher) {
        formed = KMR_INVALID_DATA;
      } else if (m_dataFormat == 1) {
        uint32_t n = 0;
        formed = CSM2CipherConvert::Raw2Normal(exported, nullptr, &n);
        wrapped.assign(n, 0);
        if (formed == KMR_SUCCESS) formed = CSM2CipherConvert::Raw2Normal(exported, wrapped.data(), &n);
      } else if (m_dataFormat == 4) {
        formed = COpenSSLASN1::i2d_SM2Cipher(exported, wrapped);
      } else {
        wrapped.assign(exported.begin(), exported.begin() + sm2blob::kCipher + cipherLen);
      }
      if (formed != KMR_SUCCESS) {
        KM_TRACE_ERROR(kTag, "Convert the wrapped key failed! ulRes=0x%x", formed);
        m_pGMProxy->Call(&SkfEntryPoints::SKF_CloseHandle, key);
        return formed;
      }
    }
  } else {
    KM_TRACE_ERROR(kTag, "Certificate is not supported!");
    return KMR_INVALID_DATA;
  }
  // Reached for RSA and SM2 alike; the handle is stored only once the export and its conversion
  // succeeded.
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "Export session key failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  // From here on failures go through CloseKey, since the object now holds the key. The stream is
  // retained before the header is written because Write goes through m_pOutputStream.
  m_hSymmKey = key;
  m_pOutputStream = velk::ComPtr<IStream>::Retain(out);

  const auto length = static_cast<uint32_t>(wrapped.size());
  // The header is the wrapped key's length, least significant byte first: 256 bytes give 00 01 00
  // 00.
  const uint8_t header[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
  KeyManagerResult written = Write(kTag, header, sizeof header);
  if (written == KMR_SUCCESS) written = Write(kTag, wrapped.data(), length);
  if (written != KMR_SUCCESS) {
    CloseKey();
    return written;
  }
  // Encryption starts only after the header and wrapped key are on the stream, so the envelope
  // begins with them.
  rc = m_pGMProxy->Call(&SkfEntryPoints::SKF_EncryptInit, m_hSymmKey, m_param);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_EncryptInit() failed! ulRes=0x%x", rc);
    CloseKey();
    return ConvertSkfError(rc);
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CGMMsgEncrypt::Update(std::span<const uint8_t> data, bool last) {
  static constexpr const char* kTag = "CGMMsgEncrypt::Update";
  if (m_pGMProxy == nullptr || m_hSymmKey == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pGMProxy or m_hSymmKey is NULL!");
    return KMR_MISSING_STATE;
  }
  if (data.data() == nullptr || data.empty()) {
    KM_TRACE_ERROR(kTag, "lpInData is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // Only the last call may carry a length that is not a multiple of 16; e.g. 48 bytes pass on any
  // call, 40 bytes only with last set.
  if (data.size() % kBlock != 0 && !last) {
    KM_TRACE_ERROR(kTag, "ulInLen is wrong! ulInLen=0x%x", static_cast<uint32_t>(data.size()));
    return KMR_LENGTH_OUT_OF_RANGE;
  }
  std::array<uint8_t, kOutputBuffer> output{};
  std::array<uint8_t, kSkfPieceLength> padded{};
  // The input goes to the token in pieces of at most kSkfPieceLength bytes, and each piece's
  // output is written before the next is sent.
  for (size_t pos = 0; pos < data.size(); pos += kSkfPieceLength) {
    size_t n = std::min<size_t>(kSkfPieceLength, data.size() - pos);
    const uint8_t* piece = data.data() + pos;
    // Without padding the card takes whole blocks: the short last piece is
    // filled up with zero bytes.
    if (m_param.PaddingType == 0 && n % kBlock != 0) {
      padded.fill(0);
      std::copy_n(piece, n, padded.begin());
      piece = padded.data();
      // Example: a 20-byte piece is sent as 32 bytes, the 12 added bytes zero.
      n = (n + kBlock - 1) / kBlock * kBlock;
    }
    ULONG outLen = output.size();
    const ULONG rc = m_pGMProxy->Call(&SkfEntryPoints::SKF_EncryptUpdate, m_hSymmKey, const_cast<BYTE*>(piece),
                                      static_cast<ULONG>(n), output.data(), &outLen);
    if (rc != SAR_OK) {
      KM_TRACE_ERROR(kTag, "SKF_EncryptUpdate() failed! ulRes=0x%x", rc);
      return ConvertSkfError(rc);
    }
    if (const KeyManagerResult w = Write(kTag, output.data(), std::min<uint32_t>(outLen, output.size()));
        w != KMR_SUCCESS) {
      return w;
    }
  }
  return KMR_SUCCESS;
}

// The in/out arguments are not used; all output goes to the stream.
KeyManagerResult CGMMsgEncrypt::Final(std::span<const uint8_t> /*in*/, uint8_t* /*out*/, uint32_t* /*outLen*/) {
  static constexpr const char* kTag = "CGMMsgEncrypt::Final";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult state =
          CheckFinalState(kTag, m_pGMProxy, m_pOutputStream.get(), m_hSymmKey);
      state != KMR_SUCCESS) {
    return state;
  }
  std::array<uint8_t, kOutputBuffer> output{};
  const KeyManagerResult result =
      FinishCipher(*m_pGMProxy, &SkfEntryPoints::SKF_EncryptFinal, "SKF_EncryptFinal", kTag, m_hSymmKey,
                   m_pOutputStream.get(), std::span<uint8_t>(output.data(), kOutputBuffer));
  // The key is closed whether or not the final step succeeded, so a failed Final still ends the
  // session.
  CloseKey();
  if (result == KMR_SUCCESS) KM_TRACE_END(kTag);
  return result;
}

CGMMsgDecrypt::CGMMsgDecrypt(const CGMDeviceProxy* proxy, HCONTAINER container, uint32_t dataFormat,
                             uint32_t padding)
    : m_pGMProxy(proxy), m_hCon(container), m_dataFormat(dataFormat) {
  m_param.PaddingType = padding;
}

CGMMsgDecrypt::~CGMMsgDecrypt() { CloseKey(); }

void CGMMsgDecrypt::CloseKey() {
  if (m_hSymmKey != nullptr && m_pGMProxy != nullptr) m_pGMProxy->Call(&SkfEntryPoints::SKF_CloseHandle, m_hSymmKey);
  m_hSymmKey = nullptr;
}

KeyManagerResult CGMMsgDecrypt::Write(const char* tag, const uint8_t* data, uint32_t length) {
  return WriteTo(m_pOutputStream.get(), tag, data, length);
}

// Passes a copy of the wrapped key to the token and stores the handle in m_hSymmKey; on failure
// the handle is reset to null, so CloseKey and a later Init see no key.
KeyManagerResult CGMMsgDecrypt::ImportKey(const char* tag, uint32_t skfAlg, std::span<const uint8_t> wrapped) {
  std::vector<uint8_t> input(wrapped.begin(), wrapped.end());
  const ULONG rc = m_pGMProxy->Call(&SkfEntryPoints::SKF_ImportSessionKey, m_hCon, skfAlg, input.data(),
                                    static_cast<ULONG>(input.size()), &m_hSymmKey);
  if (rc != SAR_OK) {
    m_hSymmKey = nullptr;
    KM_TRACE_ERROR(tag, "SKF_ImportSessionKey() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  return KMR_SUCCESS;
}

KeyManagerResult CGMMsgDecrypt::Init(uint32_t alg, std::span<const uint8_t> param, uint32_t /*totalLen*/,
                                     IStream* out) {
  static constexpr const char* kTag = "CGMMsgDecrypt::Init";
  KM_TRACE_BEGIN(kTag);
  if (m_pGMProxy == nullptr || m_hCon == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pGMProxy or m_hCon is NULL!");
    return KMR_MISSING_STATE;
  }
  if (m_hSymmKey != nullptr) {
    KM_TRACE_ERROR(kTag, "m_hSymmKey is NOT NULL!");
    return KMR_MISSING_STATE;
  }
  if (out == nullptr) {
    KM_TRACE_ERROR(kTag, "pOutputStream is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  const uint32_t skfAlg = SkfSymmetricAlgId(alg);
  if (skfAlg == 0) {
    KM_TRACE_ERROR(kTag, "ulAlg is wrong! ulAlg=0x%x", alg);
    return KMR_BAD_ARGUMENT;
  }
  // param carries the wrapped key alone; the four-byte length header written by
  // CGMMsgEncrypt::Init is not read here.
  if (param.data() == nullptr || param.empty()) {
    KM_TRACE_ERROR(kTag, "lpWrappedKey is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (m_param.IVLen == 0) m_param.IVLen = kIvLength;
  // A record-form key is neither RSA-wrapped nor a whole cipher record:
  // refused before anything reaches the token.
  const bool recordForm = m_dataFormat != 1 && m_dataFormat != 4;
  // Example: format 3 with a 200-byte param that is no valid cipher record is refused here, while
  // 128 or 256 bytes pass on to the container check.
  if (recordForm && param.size() != 128 && param.size() != 256 && !IsCipherRecord(param)) {
    KM_TRACE_ERROR(kTag, "Wrapped key blob length is wrong! ulLen=0x%x", static_cast<uint32_t>(param.size()));
    return KMR_INVALID_DATA;
  }

  // The container's own key type, not the data format, chooses RSA or SM2 import.
  ULONG type = 0;
  if (const ULONG rc = m_pGMProxy->Call(&SkfEntryPoints::SKF_GetContainerType, m_hCon, &type); rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_GetContainerType() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  KM_TRACE(kTag, "This container type is:0x%x!", type);
  KM_TRACE(kTag, "Wrapped key blob length:0x%x", static_cast<uint32_t>(param.size()));
  KeyManagerResult rc;
  if (type == KEY_ALG_RSA) {
    if (param.size() != 128 && param.size() != 256) {
      KM_TRACE_ERROR(kTag, "Wrapped key blob lenght is wrong! The length should be 128 or 256.");
      return KMR_INVALID_DATA;
    }
    // The envelope holds the RSA ciphertext least significant byte first.
    std::vector<uint8_t> ciphertext(param.rbegin(), param.rend());
    rc = ImportKey(kTag, skfAlg, ciphertext);
  } else if (type == KEY_ALG_SM2) {
    std::array<uint8_t, kSkfWrappedKeyBuffer> record{};
    // Format 1 goes through Normal2Raw, format 4 through DER decoding, and any other format must
    // already be a whole cipher record; each fills the zeroed record buffer.
    if (m_dataFormat == 1) {
      rc = CSM2CipherConvert::Normal2Raw(param, record);
    } else if (m_dataFormat == 4) {
      rc = COpenSSLASN1::d2i_SM2Cipher(param, record);
    } else if (IsCipherRecord(param)) {
      std::copy(param.begin(), param.end(), record.begin());
      rc = KMR_SUCCESS;
    } else {
      KM_TRACE_ERROR(kTag, "Wrapped key blob length is wrong! ulLen=0x%x", static_cast<uint32_t>(param.size()));
      rc = KMR_INVALID_DATA;
    }
    if (rc != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "Convert the wrapped key failed! ulRes=0x%x", rc);
      return rc;
    }
    const uint32_t cipherLen = sm2blob::CipherLen(record);
    // The record is checked again after conversion and handed to the token cut to kCipher plus
    // CipherLen bytes.
    if (cipherLen == 0 || cipherLen > record.size() - sm2blob::kCipher) return KMR_INVALID_DATA;
    rc = ImportKey(kTag, skfAlg, std::span<const uint8_t>(record.data(), sm2blob::kCipher + cipherLen));
  } else {
    KM_TRACE_ERROR(kTag, "Container type is wrong!");
    return KMR_FAILED;
  }
  if (rc != KMR_SUCCESS) return rc;
  // The output stream is retained only after DecryptInit succeeds, so a failed Init never retains
  // the new stream.
  if (const ULONG skf = m_pGMProxy->Call(&SkfEntryPoints::SKF_DecryptInit, m_hSymmKey, m_param); skf != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_DecryptInit() failed! ulRes=0x%x", skf);
    CloseKey();
    return ConvertSkfError(skf);
  }
  m_pOutputStream = velk::ComPtr<IStream>::Retain(out);
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CGMMsgDecrypt::Update(std::span<const uint8_t> data, bool /*last*/) {
  static constexpr const char* kTag = "CGMMsgDecrypt::Update";
  if (m_pGMProxy == nullptr || m_hSymmKey == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pGMProxy or m_hSymmKey is NULL!");
    return KMR_MISSING_STATE;
  }
  if (data.data() == nullptr || data.empty()) {
    KM_TRACE_ERROR(kTag, "lpInData is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // Every decrypt call must hold whole 16-byte blocks; the last flag is ignored and no zero
  // filling happens here.
  if (data.size() % kBlock != 0) {
    KM_TRACE_ERROR(kTag, "ulInLen is wrong! ulInLen=0x%x", static_cast<uint32_t>(data.size()));
    return KMR_LENGTH_OUT_OF_RANGE;
  }
  // The plaintext passes through a SecureBytes buffer, where the encrypt side uses a plain array.
  SecureBytes output(kOutputBuffer);
  for (size_t pos = 0; pos < data.size(); pos += kSkfPieceLength) {
    const size_t n = std::min<size_t>(kSkfPieceLength, data.size() - pos);
    ULONG outLen = kOutputBuffer;
    const ULONG rc = m_pGMProxy->Call(&SkfEntryPoints::SKF_DecryptUpdate, m_hSymmKey,
                                      const_cast<BYTE*>(data.data() + pos), static_cast<ULONG>(n), output.data(),
                                      &outLen);
    if (rc != SAR_OK) {
      KM_TRACE_ERROR(kTag, "SKF_DecryptUpdate() failed! ulRes=0x%x", rc);
      return ConvertSkfError(rc);
    }
    if (const KeyManagerResult w = Write(kTag, output.data(), std::min<uint32_t>(outLen, kOutputBuffer));
        w != KMR_SUCCESS) {
      return w;
    }
  }
  return KMR_SUCCESS;
}

KeyManagerResult CGMMsgDecrypt::Final(std::span<const uint8_t> /*in*/, uint8_t* /*out*/, uint32_t* /*outLen*/) {
  static constexpr const char* kTag = "CGMMsgDecrypt::Final";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult state =
          CheckFinalState(kTag, m_pGMProxy, m_pOutputStream.get(), m_hSymmKey);
      state != KMR_SUCCESS) {
    return state;
  }
  SecureBytes output(kOutputBuffer);
  const KeyManagerResult result =
      FinishCipher(*m_pGMProxy, &SkfEntryPoints::SKF_DecryptFinal, "SKF_DecryptFinal", kTag, m_hSymmKey,
                   m_pOutputStream.get(), std::span<uint8_t>(output.data(), kOutputBuffer));
  // As in encryption, the key is closed even when the final step failed.
  CloseKey();
  if (result == KMR_SUCCESS) KM_TRACE_END(kTag);
  return result;
}

}  // namespace tessmoor
