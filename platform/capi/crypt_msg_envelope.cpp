// The enveloped-message encoder: PKCS#7 enveloped data for the recipients'
// RSA certificates. Only public keys take part, so OpenSSL does all of it.
#include "crypt_msg.h"

#include "velk/openssl_bio.h"

#include <openssl/bio.h>
#include <openssl/pkcs7.h>

namespace velk::capi {
namespace {

using Pkcs7Ptr = OpenSslPtr<PKCS7, PKCS7_free>;
using CertStackPtr = OpenSslPtr<STACK_OF(X509), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); }>;
using CipherPtr = OpenSslPtr<EVP_CIPHER, EVP_CIPHER_free>;

// Encodes the whole held content in one step on Complete. The stack owns the recipients'
// certificates. cipher_ refers to a row of the namespace-scope cipher table, so it outlives the
// encoder.
class EnvelopedEncoder : public Message {
 public:
  EnvelopedEncoder(const CipherRow& cipher, CertStackPtr recipients, const CMSG_STREAM_INFO& stream)
      : cipher_(cipher), recipients_(std::move(recipients)), sink_(&stream) {}

  // No control type is supported here, so every call fails with CRYPT_E_CONTROL_TYPE and changes
  // nothing.
  BOOL Control(DWORD, const void*) override { return MsgFail(CRYPT_E_CONTROL_TYPE); }

 protected:
  BOOL Complete(Bytes content) override {
    // The row's OpenSSL name is fetched from the default library context. An unknown name and a
    // read BIO that could not be made both report NTE_BAD_ALGID.
    CipherPtr cipher(EVP_CIPHER_fetch(nullptr, cipher_.name, nullptr));
    BioPtr in = ReadOnlyBio(content);
    if (!cipher || !in) return MsgFail(NTE_BAD_ALGID);
    // PKCS7_BINARY keeps the content bytes exactly as held, with no translation of line endings to
    // canonical text.
    Pkcs7Ptr p7(PKCS7_encrypt(recipients_.get(), in.get(), cipher.get(), PKCS7_BINARY));
    if (!p7) return MsgFail(CRYPT_E_MSG_ERROR);
    return sink_.EmitMessage(p7.get());
  }

 private:
  const CipherRow& cipher_;
  CertStackPtr recipients_;
  StreamSink sink_;
};

}  // namespace

std::unique_ptr<Message> OpenEnvelopedEncoder(const CMSG_ENVELOPED_ENCODE_INFO& info,
                                              const CMSG_STREAM_INFO& stream) {
  if (info.cRecipients == 0 || info.rgpRecipients == nullptr) {
    MsgFail(VELK_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const char* oid = info.ContentEncryptionAlgorithm.pszObjId;
  const CipherRow* cipher = oid ? FindCipher(oid) : nullptr;
  if (cipher == nullptr) {
    MsgFail(CRYPT_E_UNKNOWN_ALGO);
    return nullptr;
  }
  CertStackPtr recipients(sk_X509_new_null());
  // If the stack itself could not be allocated, the loop does not run and the count check below
  // reports the failure.
  for (DWORD i = 0; recipients && i < info.cRecipients; ++i) {
    X509Ptr cert = CertificateFromBlob(info.rgpRecipients[i]);
    if (!cert) {
      MsgFail(CRYPT_E_ASN1_BADTAG);
      return nullptr;
    }
    // Only RSA keys pass, because PKCS7_encrypt wraps the content key with each recipient's public
    // key.
    if (EVP_PKEY_get_base_id(X509_get0_pubkey(cert.get())) != EVP_PKEY_RSA) {
      MsgFail(NTE_BAD_PUBLIC_KEY);
      return nullptr;
    }
    // A successful push returns the new count, which is above zero, and the stack then owns the
    // certificate. If the push fails, cert still owns and frees it, and the count no longer
    // matches cRecipients.
    if (sk_X509_push(recipients.get(), cert.get()) > 0) cert.release();
  }
  if (!recipients || sk_X509_num(recipients.get()) != static_cast<int>(info.cRecipients)) {
    MsgFail(VELK_E_OUTOFMEMORY);
    return nullptr;
  }
  return std::make_unique<EnvelopedEncoder>(*cipher, std::move(recipients), stream);
}

}  // namespace velk::capi
