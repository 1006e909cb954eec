// The message objects behind HCRYPTMSG: each holds what its updates bring
// and does its work on OpenSSL at the final update (encoders) or at a
// control call (decoders), with the private-key steps done by a provider.
#pragma once

#include "velk/capi_msg.h"
#include "velk/openssl_owner.h"

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace velk::capi {

using Bytes = std::vector<BYTE>;
using X509Ptr = OpenSslPtr<X509, X509_free>;

// Sets the last error and answers FALSE.
BOOL MsgFail(std::uint32_t code);

// The caller's output callback; none means nothing is streamed.
class StreamSink {
 public:
  StreamSink() = default;
  explicit StreamSink(const CMSG_STREAM_INFO* info) {
    if (info != nullptr) info_ = *info;
  }
  bool present() const { return info_.pfnStreamOutput != nullptr; }
  // Hands the bytes over in pieces of at most 64 KiB, the last one marked
  // final when `final`. FALSE (last error set) when the callback refused.
  BOOL Emit(std::span<const BYTE> bytes, bool final) const;
  // The whole encoded message, as the final output.
  BOOL EmitMessage(PKCS7* message) const;

 private:
  CMSG_STREAM_INFO info_{};
};

class Message {
 public:
  virtual ~Message() = default;
  // Holds the piece; the final one runs Complete.
  BOOL Update(std::span<const BYTE> piece, bool final);
  virtual BOOL Control(DWORD type, const void* para) = 0;

 protected:
  // The updates so far are complete; `held` is what they brought.
  virtual BOOL Complete(Bytes held) = 0;
  // Whether updates after the first final one are taken (a detached
  // signature's content).
  virtual bool TakesSecondPart() const { return false; }

 private:
  Bytes held_;
  int finals_ = 0;
};

std::unique_ptr<Message> OpenSignedEncoder(DWORD flags, const CMSG_SIGNED_ENCODE_INFO& info,
                                           const CMSG_STREAM_INFO& stream);
std::unique_ptr<Message> OpenEnvelopedEncoder(const CMSG_ENVELOPED_ENCODE_INFO& info,
                                              const CMSG_STREAM_INFO& stream);
std::unique_ptr<Message> OpenDecoder(DWORD flags, DWORD type, const CMSG_STREAM_INFO* stream);

// ---- OpenSSL pieces shared by the encoders and the decoder ---------------

// A certificate from its DER; null when the bytes are not one certificate.
X509Ptr CertificateFromBlob(const velk_cmsg_blob* blob);

struct DigestRow {
  int nid;
  ALG_ID algorithm;
  const char* name;  // OpenSSL's
};
// By dotted OID or NID; null for a digest not offered.
const DigestRow* FindDigest(std::string_view oid);
const DigestRow* FindDigest(int nid);

struct CipherRow {
  int nid;
  ALG_ID algorithm;
  const char* name;  // OpenSSL's
};
// Content ciphers by dotted OID or NID; the key-wrap identifier reads as
// triple-DES CBC. Null for one not offered.
const CipherRow* FindCipher(std::string_view oid);
const CipherRow* FindCipher(int nid);

// The digest of `bytes`.
Bytes Digest(const DigestRow& digest, std::span<const BYTE> bytes);

// The provider's PKCS#1 signature (big-endian) over a digest value: a hash
// of the digest's algorithm on `prov`, its value set and signed with the
// key pair `keySpec`. Empty with the provider's last error on failure.
Bytes ProviderSign(HCRYPTPROV prov, DWORD keySpec, const DigestRow& digest,
                   std::span<const BYTE> value);

// The content key wrapped for RSA (PKCS#1 v1.5, big-endian) imported by the
// provider as a SIMPLEBLOB under the key pair `keySpec` of `prov`, set to
// CBC with `iv`, and the cipher text deciphered by it in chunks. False with
// the last error set on failure.
bool ProviderDecrypt(HCRYPTPROV prov, DWORD keySpec, const CipherRow& cipher,
                     std::span<const BYTE> wrappedKey, std::span<const BYTE> iv,
                     std::span<const BYTE> cipherText, Bytes& plain);

}  // namespace velk::capi
