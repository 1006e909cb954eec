/*
 * Reads a DER PKCS#7 signed-data structure and copies out what a verifier needs of its first
 * signer: the signature bytes and, when attributes were signed, the message-digest attribute and
 * those attributes re-encoded as the SET that was signed. The PKCS7 object is freed on return, so
 * the result holds its own copies.
 */
#include "foundation/crypto/p7_first_signer.h"

#include "velk/openssl_owner.h"

#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace tessmoor {

KeyManagerResult ReadP7FirstSigner(std::span<const uint8_t> der, P7FirstSigner& out) {
  if (der.empty() || der.size() > static_cast<size_t>(INT32_MAX)) return KMR_PKCS7_DECODE_FAILED;
  const unsigned char* p = der.data();
  velk::OpenSslPtr<PKCS7, PKCS7_free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  // d2i advances p past what it read, so p short of the end means trailing bytes, which count as a
  // decode failure.
  if (!p7 || p != der.data() + der.size() || !PKCS7_type_is_signed(p7.get())) return KMR_PKCS7_DECODE_FAILED;
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
  PKCS7_SIGNER_INFO* si = signers != nullptr && sk_PKCS7_SIGNER_INFO_num(signers) > 0
                              ? sk_PKCS7_SIGNER_INFO_value(signers, 0)
                              : nullptr;
  if (si == nullptr || si->enc_digest == nullptr) return KMR_PKCS7_SIGNER_FAILED;

  P7FirstSigner signer;
  signer.signature.assign(si->enc_digest->data, si->enc_digest->data + si->enc_digest->length);
  STACK_OF(X509_ATTRIBUTE)* attrs = PKCS7_get_signed_attributes(si);
  if (attrs != nullptr && sk_X509_ATTRIBUTE_num(attrs) > 0) {
    signer.hasSignedAttributes = true;
    if (const ASN1_OCTET_STRING* md = PKCS7_digest_from_attributes(attrs); md != nullptr) {
      signer.messageDigest.assign(md->data, md->data + md->length);
    }
    unsigned char* set = nullptr;
    // The PKCS7_ATTR_VERIFY item encodes the attributes as a SET OF, the form the signature
    // covers, rather than the tagged form stored in the structure.
    const int n = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(attrs), &set, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    if (n <= 0) return KMR_PKCS7_DECODE_FAILED;
    signer.signedAttributes.assign(set, set + n);
    OPENSSL_free(set);
  }
  // out is written only here, so any failure leaves the caller's value as it was.
  out = std::move(signer);
  return KMR_SUCCESS;
}

}  // namespace tessmoor
