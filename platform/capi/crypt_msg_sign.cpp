// The signed-message encoder: PKCS#7 signed data over the held content, its
// one signature made by the signer's provider.
#include "crypt_msg.h"

#include <openssl/pkcs7.h>

#include <string>

namespace velk::capi {
namespace {

using Pkcs7Ptr = OpenSslPtr<PKCS7, PKCS7_free>;
using SignerInfoPtr = OpenSslPtr<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>;
using AttributePtr = OpenSslPtr<X509_ATTRIBUTE, X509_ATTRIBUTE_free>;
using Asn1TypePtr = OpenSslPtr<ASN1_TYPE, ASN1_TYPE_free>;

// One signed attribute the caller gave: its values are DER.
AttributePtr CallerAttribute(const velk_cmsg_attribute& given) {
  // An attribute without an OID, or with values but no value array, is rejected as a whole.
  if (given.pszObjId == nullptr || (given.cValue != 0 && given.rgValue == nullptr)) return nullptr;
  // With the second argument set to 1, only dotted numeric OID text is accepted, not names.
  OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj(given.pszObjId, 1));
  AttributePtr attribute(X509_ATTRIBUTE_new());
  if (!oid || !attribute || X509_ATTRIBUTE_set1_object(attribute.get(), oid.get()) != 1)
    return nullptr;
  // Each value must be exactly one DER element. Trailing bytes or a parse failure reject the whole
  // attribute.
  for (DWORD i = 0; i < given.cValue; ++i) {
    const velk_cmsg_blob& value = given.rgValue[i];
    if (value.pbData == nullptr) return nullptr;
    const unsigned char* p = value.pbData;
    Asn1TypePtr decoded(d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(value.cbData)));
    if (!decoded || p != value.pbData + value.cbData) return nullptr;
    // A BOOLEAN keeps its value in the union's integer rather than behind value.ptr, so it cannot
    // be handed over as data here.
    if (decoded->type == V_ASN1_BOOLEAN) return nullptr;
    void* data = decoded->value.ptr;
    if (X509_ATTRIBUTE_set1_data(attribute.get(), decoded->type, data, -1) != 1) return nullptr;
  }
  return attribute;
}

// Reads the signer when the message is opened, then builds the entire message in Complete.
// Certificates are kept as DER and parsed only at that point.
class SignedEncoder : public Message {
 public:
  SignedEncoder(bool detached, const CMSG_SIGNED_ENCODE_INFO& info, const CMSG_STREAM_INFO& stream)
      : detached_(detached), sink_(&stream) {
    // Each certificate encoding is copied into the encoder, so the caller's buffers are not read
    // after the message is opened.
    for (DWORD i = 0; i < info.cCertEncoded; ++i) certificates_.push_back(
        Bytes(info.rgCertEncoded[i].pbData, info.rgCertEncoded[i].pbData + info.rgCertEncoded[i].cbData));
  }

  // Reads the signer; false with the last error set.
  bool SetSigner(const CMSG_SIGNER_ENCODE_INFO& signer) {
    // Checks run in this order: certificate, hash algorithm, provider, attributes, and the first
    // failure sets its error. hasSigner_ stays false on failure, and OpenSignedEncoder then
    // discards the encoder.
    signerCert_ = CertificateFromBlob(signer.pCertInfo);
    if (!signerCert_) return MsgFail(CRYPT_E_ASN1_BADTAG);
    digest_ = signer.HashAlgorithm.pszObjId ? FindDigest(signer.HashAlgorithm.pszObjId) : nullptr;
    if (digest_ == nullptr) return MsgFail(CRYPT_E_UNKNOWN_ALGO);
    if (signer.hCryptProv == 0) return MsgFail(VELK_ERROR_INVALID_PARAMETER);
    if (signer.cAuthAttr != 0 && signer.rgAuthAttr == nullptr)
      return MsgFail(VELK_ERROR_INVALID_PARAMETER);
    prov_ = signer.hCryptProv;
    keySpec_ = signer.dwKeySpec;
    // Caller attributes are parsed here, so a malformed one fails when the message is opened
    // rather than at Complete.
    for (DWORD i = 0; i < signer.cAuthAttr; ++i) {
      AttributePtr attribute = CallerAttribute(signer.rgAuthAttr[i]);
      if (!attribute) return MsgFail(CRYPT_E_UNEXPECTED_ENCODING);
      attributes_.push_back(std::move(attribute));
    }
    hasSigner_ = true;
    return true;
  }

  BOOL Control(DWORD, const void*) override { return MsgFail(CRYPT_E_CONTROL_TYPE); }

 protected:
  BOOL Complete(Bytes content) override {
    Pkcs7Ptr p7(PKCS7_new());
    // Creates signed data whose inner content type is data.
    if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1 ||
        PKCS7_content_new(p7.get(), NID_pkcs7_data) != 1)
      return MsgFail(VELK_E_OUTOFMEMORY);
    // A detached message leaves the content out, but AddSigner still digests the content.
    if (detached_) {
      PKCS7_set_detached(p7.get(), 1);
    } else if (ASN1_OCTET_STRING_set(p7->d.sign->contents->d.data, content.data(),
                                     static_cast<int>(content.size())) != 1) {
      return MsgFail(VELK_E_OUTOFMEMORY);
    }
    // The signer info is added before the certificates. Without a signer, the message carries only
    // the content and the certificates.
    if (hasSigner_ && !AddSigner(p7.get(), content)) return FALSE;
    for (const Bytes& der : certificates_) {
      const velk_cmsg_blob blob{static_cast<DWORD>(der.size()), der.data()};
      X509Ptr cert = CertificateFromBlob(&blob);
      // A stored certificate that does not parse is only found here, at Complete.
      if (!cert) return MsgFail(CRYPT_E_ASN1_BADTAG);
      if (PKCS7_add_certificate(p7.get(), cert.get()) != 1) return MsgFail(VELK_E_OUTOFMEMORY);
    }
    return sink_.EmitMessage(p7.get());
  }

 private:
  // Builds one signer info that names its certificate by issuer and serial. The info joins p7 only
  // after every step has succeeded.
  bool AddSigner(PKCS7* p7, std::span<const BYTE> content) {
    SignerInfoPtr si(PKCS7_SIGNER_INFO_new());
    if (!si || ASN1_INTEGER_set(si->version, 1) != 1 ||
        X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(signerCert_.get())) != 1)
      return MsgFail(VELK_E_OUTOFMEMORY);
    // Replaces the serial that PKCS7_SIGNER_INFO_new allocated with a copy of the certificate's
    // serial.
    ASN1_INTEGER_free(si->issuer_and_serial->serial);
    si->issuer_and_serial->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(signerCert_.get()));
    X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(digest_->nid), V_ASN1_NULL, nullptr);
    // The provider's signature is recorded as rsaEncryption with NULL parameters.
    X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr);

    const Bytes contentDigest = Digest(*digest_, content);
    if (contentDigest.empty()) return MsgFail(NTE_BAD_ALGID);
    // Without caller attributes, the provider signs the content digest itself and no signed
    // attributes appear.
    Bytes toSign = contentDigest;
    if (!attributes_.empty()) {
      // With signed attributes the signature covers them, and they carry
      // the content type and the content's digest.
      OpenSslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> digestValue(ASN1_OCTET_STRING_new());
      if (!digestValue ||
          ASN1_OCTET_STRING_set(digestValue.get(), contentDigest.data(),
                                static_cast<int>(contentDigest.size())) != 1 ||
          PKCS7_add_signed_attribute(si.get(), NID_pkcs9_contentType, V_ASN1_OBJECT,
                                     OBJ_nid2obj(NID_pkcs7_data)) != 1 ||
          PKCS7_add_signed_attribute(si.get(), NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING,
                                     digestValue.get()) != 1)
        return MsgFail(VELK_E_OUTOFMEMORY);
      // The messageDigest attribute now owns the string, so it must not be freed here.
      digestValue.release();
      for (const AttributePtr& attribute : attributes_) {
        // auth_attr exists at this point because the two PKCS7_add_signed_attribute calls created
        // it. si owns each pushed copy.
        if (sk_X509_ATTRIBUTE_push(si->auth_attr, X509_ATTRIBUTE_dup(attribute.get())) <= 0)
          return MsgFail(VELK_E_OUTOFMEMORY);
      }
      unsigned char* der = nullptr;
      // The PKCS7_ATTR_SIGN item encodes the attributes as a SET, which is the form the signature
      // covers, not the [0]-tagged form stored in the message.
      const int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &der,
                                       ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
      if (length <= 0) return MsgFail(CRYPT_E_MSG_ERROR);
      // The provider signs the digest of that encoding, made with the signer's own hash algorithm.
      toSign = Digest(*digest_, std::span<const BYTE>(der, static_cast<std::size_t>(length)));
      OPENSSL_free(der);
    }
    const Bytes signature = ProviderSign(prov_, keySpec_, *digest_, toSign);
    // An empty signature means a provider call failed. Its error stays set because ProviderObject
    // restores the error around each destroy.
    if (signature.empty()) return false;
    if (ASN1_STRING_set(si->enc_digest, signature.data(), static_cast<int>(signature.size())) != 1 ||
        PKCS7_add_signer(p7, si.get()) != 1)
      return MsgFail(VELK_E_OUTOFMEMORY);
    si.release();  // the message owns it now
    return true;
  }

  bool detached_;
  StreamSink sink_;
  std::vector<Bytes> certificates_;
  bool hasSigner_ = false;
  X509Ptr signerCert_;
  const DigestRow* digest_ = nullptr;
  HCRYPTPROV prov_ = 0;
  DWORD keySpec_ = 0;
  std::vector<AttributePtr> attributes_;
};

}  // namespace

// Allows at most one signer. Zero signers gives a message without signer info, and
// CMSG_DETACHED_FLAG decides whether the content is embedded.
std::unique_ptr<Message> OpenSignedEncoder(DWORD flags, const CMSG_SIGNED_ENCODE_INFO& info,
                                           const CMSG_STREAM_INFO& stream) {
  if (info.cSigners > 1 || (info.cSigners == 1 && info.rgSigners == nullptr) ||
      (info.cCertEncoded != 0 && info.rgCertEncoded == nullptr)) {
    MsgFail(VELK_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto encoder =
      std::make_unique<SignedEncoder>((flags & CMSG_DETACHED_FLAG) != 0, info, stream);
  if (info.cSigners == 1 && !encoder->SetSigner(info.rgSigners[0])) return nullptr;
  return encoder;
}

}  // namespace velk::capi
