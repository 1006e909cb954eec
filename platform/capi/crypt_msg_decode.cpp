// The decoder: a signed or enveloped PKCS#7 message read by OpenSSL when its
// final update arrives; signatures checked by OpenSSL against the signer's
// certificate, envelopes opened by the provider that holds the recipient's
// key.
#include "crypt_msg.h"

#include "velk/openssl_bio.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/pkcs7.h>

#include <array>

namespace velk::capi {
namespace {

using Pkcs7Ptr = OpenSslPtr<PKCS7, PKCS7_free>;
using CmsPtr = OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;

// Parses at the first final update. A detached signed message then waits for a second final that
// carries the content, before Control can verify it.
class Decoder : public Message {
 public:
  Decoder(bool detached, DWORD type, const CMSG_STREAM_INFO* stream)
      : detached_(detached), type_(type), sink_(stream) {}

  // Unknown control types fail before readiness is checked. A control that does not match the
  // parsed kind also gives CRYPT_E_CONTROL_TYPE.
  BOOL Control(DWORD type, const void* para) override {
    if (type != CMSG_CTRL_VERIFY_SIGNATURE && type != CMSG_CTRL_DECRYPT)
      return MsgFail(CRYPT_E_CONTROL_TYPE);
    if (!ready_) return MsgFail(CRYPT_E_STREAM_MSG_NOT_READY);
    if (type == CMSG_CTRL_VERIFY_SIGNATURE) {
      if (!signed_) return MsgFail(CRYPT_E_CONTROL_TYPE);
      return Verify(*static_cast<const velk_cmsg_blob*>(para));
    }
    if (!enveloped_) return MsgFail(CRYPT_E_CONTROL_TYPE);
    return Decrypt(*static_cast<const CMSG_CTRL_DECRYPT_PARA*>(para));
  }

 protected:
  // A detached decoder lets Update accept a second final part: the content.
  bool TakesSecondPart() const override { return detached_; }

  BOOL Complete(Bytes held) override {
    // Once a parse has failed, any later completion fails too.
    if (broken_) return MsgFail(CRYPT_E_MSG_ERROR);
    // Reached only on a second completion, after a parse succeeded. The held bytes are the
    // detached content.
    if (signed_ || enveloped_) {  // the detached content
      content_ = std::move(held);
      ready_ = true;
      return TRUE;
    }
    // A message that cannot be read ends the decoding: what follows is
    // never taken for it.
    broken_ = true;
    const unsigned char* p = held.data();
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(held.size())));
    // The DER must parse and consume every byte; trailing data after the message is rejected.
    if (!p7 || p != held.data() + held.size()) return MsgFail(CRYPT_E_ASN1_BADTAG);
    const int nid = OBJ_obj2nid(p7->type);
    const DWORD found = nid == NID_pkcs7_signed      ? CMSG_SIGNED
                        : nid == NID_pkcs7_enveloped ? CMSG_ENVELOPED
                                                     : 0;
    // type_ 0 accepts either kind; otherwise the parsed kind must match the one requested at open.
    if (found == 0 || (type_ != 0 && type_ != found)) return MsgFail(CRYPT_E_INVALID_MSG_TYPE);
    if (found == CMSG_ENVELOPED) {
      // The envelope's content is optional in the encoding: a message that
      // names the type and carries nothing has nothing to open.
      const PKCS7_ENVELOPE* envelope = p7->d.enveloped;
      if (envelope == nullptr || envelope->enc_data == nullptr || envelope->enc_data->enc_data == nullptr)
        return MsgFail(CRYPT_E_MSG_ERROR);
      broken_ = false;
      enveloped_ = std::move(p7);
      ready_ = true;
      return TRUE;
    }
    // The PKCS#7 parse only found the type. A signed message is parsed again from the start of the
    // same bytes as CMS, which is what Verify uses.
    p = held.data();
    signed_.reset(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(held.size())));
    if (!signed_) return MsgFail(CRYPT_E_ASN1_BADTAG);
    broken_ = false;
    // Not ready until the content arrives. Control before then answers
    // CRYPT_E_STREAM_MSG_NOT_READY.
    if (detached_) return TRUE;  // the content follows
    ready_ = true;
    ASN1_OCTET_STRING** content = CMS_get0_content(signed_.get());
    // No embedded content: the message is ready, but nothing is streamed.
    if (content == nullptr || *content == nullptr) return TRUE;
    return sink_.Emit(std::span<const BYTE>(ASN1_STRING_get0_data(*content),
                                            static_cast<std::size_t>(ASN1_STRING_length(*content))),
                      true);
  }

 private:
  // Picks the first signer whose identifier matches the certificate. With signed attributes (a
  // count of -1 means none), the signature over the attributes is checked before the content.
  BOOL Verify(const velk_cmsg_blob& certificate) {
    X509Ptr cert = CertificateFromBlob(&certificate);
    if (!cert) return MsgFail(CRYPT_E_ASN1_BADTAG);
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(signed_.get());
    CMS_SignerInfo* signer = nullptr;
    for (int i = 0; signer == nullptr && i < sk_CMS_SignerInfo_num(signers); ++i) {
      CMS_SignerInfo* candidate = sk_CMS_SignerInfo_value(signers, i);
      if (CMS_SignerInfo_cert_cmp(candidate, cert.get()) == 0) signer = candidate;
    }
    if (signer == nullptr) return MsgFail(CRYPT_E_SIGNER_NOT_FOUND);
    CMS_SignerInfo_set1_signer_cert(signer, cert.get());
    const bool attributes = CMS_signed_get_attr_count(signer) >= 0;
    if (attributes && CMS_SignerInfo_verify(signer) != 1) return MsgFail(NTE_BAD_SIGNATURE);

    BioPtr detached;
    if (detached_) {
      detached = ReadOnlyBio(content_);
      if (!detached) return MsgFail(VELK_E_OUTOFMEMORY);
    }
    BIO* chain = CMS_dataInit(signed_.get(), detached.get());
    if (chain == nullptr) return MsgFail(CRYPT_E_MSG_ERROR);
    std::array<char, 4096> scratch{};
    // Reading the chain to its end pushes the content through the digest BIOs.
    // CMS_SignerInfo_verify_content then reads those digests.
    while (BIO_read(chain, scratch.data(), static_cast<int>(scratch.size())) > 0) {
    }
    const int verdict = CMS_SignerInfo_verify_content(signer, chain);
    // The chain ends in the caller's content BIO, which stays ours.
    if (detached) {
      // Pops and frees only the BIOs above the detached content BIO; that BIO is freed by its own
      // owner, `detached`.
      while (chain != nullptr && chain != detached.get()) {
        BIO* next = BIO_pop(chain);
        BIO_free(chain);
        chain = next;
      }
    } else {
      BIO_free_all(chain);
    }
    if (verdict == 1) return TRUE;
    if (verdict < 0) return MsgFail(CRYPT_E_MSG_ERROR);
    // A verdict of 0 means a mismatch. With attributes that is the content digest
    // (CRYPT_E_HASH_VALUE); without them it is the signature itself.
    return MsgFail(attributes ? CRYPT_E_HASH_VALUE : NTE_BAD_SIGNATURE);
  }

  BOOL Decrypt(const CMSG_CTRL_DECRYPT_PARA& para) {
    if (para.cbSize < sizeof(CMSG_CTRL_DECRYPT_PARA)) return MsgFail(VELK_ERROR_INVALID_PARAMETER);
    // An envelope can be decrypted only once per message.
    if (decrypted_) return MsgFail(CRYPT_E_ALREADY_DECRYPTED);
    PKCS7_ENVELOPE* envelope = enveloped_->d.enveloped;
    if (para.dwRecipientIndex >= static_cast<DWORD>(sk_PKCS7_RECIP_INFO_num(envelope->recipientinfo)))
      return MsgFail(CRYPT_E_INVALID_INDEX);
    const PKCS7_RECIP_INFO* recipient =
        sk_PKCS7_RECIP_INFO_value(envelope->recipientinfo, static_cast<int>(para.dwRecipientIndex));
    if (OBJ_obj2nid(recipient->key_enc_algor->algorithm) != NID_rsaEncryption)
      return MsgFail(NTE_BAD_ALGID);
    const X509_ALGOR* algorithm = envelope->enc_data->algorithm;
    const CipherRow* cipher = FindCipher(OBJ_obj2nid(algorithm->algorithm));
    if (cipher == nullptr) return MsgFail(CRYPT_E_UNKNOWN_ALGO);
    // Block size, and with it the IV length: 8 bytes for DES and triple DES, 16 for every other
    // cipher.
    const std::size_t block =
        cipher->algorithm == CALG_DES || cipher->algorithm == CALG_3DES ? 8 : 16;
    // The IV is the parameter; the key-wrap identifier may come without one.
    Bytes iv(block, 0);
    const ASN1_TYPE* parameter = algorithm->parameter;
    if (parameter != nullptr && parameter->type == V_ASN1_OCTET_STRING) {
      const ASN1_OCTET_STRING* value = parameter->value.octet_string;
      // An IV parameter must be exactly one block long.
      if (static_cast<std::size_t>(ASN1_STRING_length(value)) != block)
        return MsgFail(CRYPT_E_UNEXPECTED_ENCODING);
      iv.assign(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + block);
    } else if (cipher->nid == NID_des_ede3_cbc &&
               OBJ_obj2nid(algorithm->algorithm) != NID_id_smime_alg_CMS3DESwrap) {
      return MsgFail(CRYPT_E_UNEXPECTED_ENCODING);
    }
    const ASN1_OCTET_STRING* key = recipient->enc_key;
    const ASN1_OCTET_STRING* data = envelope->enc_data->enc_data;
    Bytes plain;
    if (!ProviderDecrypt(para.hCryptProv, para.dwKeySpec, *cipher,
                         std::span<const BYTE>(ASN1_STRING_get0_data(key),
                                               static_cast<std::size_t>(ASN1_STRING_length(key))),
                         iv,
                         std::span<const BYTE>(ASN1_STRING_get0_data(data),
                                               static_cast<std::size_t>(ASN1_STRING_length(data))),
                         plain))
      return FALSE;
    // Set before emitting, so a callback refusal still blocks a second decryption.
    decrypted_ = true;
    const BOOL emitted = sink_.Emit(plain, true);
    // The plaintext is wiped whether or not the callback accepted it.
    OPENSSL_cleanse(plain.data(), plain.size());
    return emitted;
  }

  bool detached_;
  DWORD type_;
  StreamSink sink_;
  // True once Control may run: after the parse, or after the second part when detached.
  bool ready_ = false;
  bool broken_ = false;
  bool decrypted_ = false;
  // Set only for signed messages. enveloped_ is set only for enveloped ones, so at most one of the
  // two is non-null.
  CmsPtr signed_;
  Pkcs7Ptr enveloped_;
  Bytes content_;
};

}  // namespace

std::unique_ptr<Message> OpenDecoder(DWORD flags, DWORD type, const CMSG_STREAM_INFO* stream) {
  // CMSG_DETACHED_FLAG in `flags` selects the two-part signed flow.
  return std::make_unique<Decoder>((flags & CMSG_DETACHED_FLAG) != 0, type, stream);
}

}  // namespace velk::capi
