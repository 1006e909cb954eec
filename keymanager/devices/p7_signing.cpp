/*
 * AddSignedAttributes and EncodeSignedData work on the same COpenSSLPKCS7 in that order. The first
 * adds the timestamped signed attributes and returns their DER for the token to sign. The second
 * sets the token's signature and writes out the encoded structure.
 */
#include "devices/p7_signing.h"

#include "foundation/signeddata/openssl_pkcs7.h"
#include "foundation/support/length_rule.h"
#include "foundation/support/trace.h"

#include <algorithm>

namespace tessmoor {

KeyManagerResult AddSignedAttributes(const char* tag, COpenSSLPKCS7& p7, std::span<const uint8_t> digest,
                                     std::vector<uint8_t>& attributes) {
  if (const KeyManagerResult rc = p7.add_timestamp(nullptr, 0, digest.data(), static_cast<uint32_t>(digest.size()));
      rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(tag, "add_timestamp() failed! rv = 0x%x", rc);
    return rc;
  }
  uint32_t attrLen = 0;
  // Size query, then fill. An empty attribute set counts as a failure and is reported as
  // KMR_FAILED when the library itself returned success.
  KeyManagerResult rc = p7.get_auth_attr(nullptr, &attrLen);
  attributes.assign(attrLen, 0);
  if (rc == KMR_SUCCESS && attrLen != 0) rc = p7.get_auth_attr(attributes.data(), &attrLen);
  if (rc != KMR_SUCCESS || attrLen == 0) {
    KM_TRACE_ERROR(tag, "pSignedP7->get_auth_attr() failed! rv = 0x%x", rc);
    return rc != KMR_SUCCESS ? rc : KMR_FAILED;
  }
  // The vector is trimmed to the length the second call reports, never grown past what was
  // allocated.
  attributes.resize(std::min<size_t>(attrLen, attributes.size()));
  return KMR_SUCCESS;
}

KeyManagerResult EncodeSignedData(const char* tag, COpenSSLPKCS7& p7, std::span<const uint8_t> signature,
                                  uint8_t* out, uint32_t* outLen) {
  uint32_t derLen = 0;
  KeyManagerResult rc = p7.set_signature(signature.data(), static_cast<uint32_t>(signature.size()));
  // Each step runs only when the previous one succeeded, and der is sized from the first encode's
  // reported length.
  if (rc == KMR_SUCCESS) rc = p7.encode(nullptr, &derLen);
  std::vector<uint8_t> der(derLen);
  if (rc == KMR_SUCCESS) rc = p7.encode(der.data(), &derLen);
  if (rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(tag, "signedP7->encode() failed! rv = 0x%x", rc);
    return rc;
  }
  der.resize(std::min<size_t>(derLen, der.size()));
  // The fixed request normally covers the structure; a capacity it does not
  // fit is refused rather than overrun.
  return CopyOut(LengthLog{tag, nullptr, "Buffer is too small! The requested length: 0x%x"},
                 std::span<const uint8_t>(der), out, outLen);
}

}  // namespace tessmoor
