/*
 * Builds certificate contexts from DER bytes and reads the key-provider property back out.
 * NewContext parses the bytes with OpenSSL and requires the parse to consume all of them. It then
 * caches the subject and issuer name DER, a key identifier and the authority key id next to the
 * owned X509, so later lookups need not parse again. ThumbprintHex renders the SHA-1 of the DER as
 * upper-case hex. GetKeyProv copies the mutable key-provider property under the context's lock.
 */
#include "cert_context.h"

#include <openssl/sha.h>
#include <openssl/x509v3.h>

namespace velk::cert {
namespace {

// Copies the name's cached DER encoding into a vector. A null name, or a failed encoding, gives an
// empty vector.
std::vector<std::uint8_t> nameDer(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  size_t length = 0;
  if (name == nullptr || X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &length) != 1) return {};
  return {der, der + length};
}

// Uses the subject key identifier extension bytes when the certificate has one. Otherwise it takes
// the 20-byte SHA-1 of the public key bit string's contents. It is empty only when neither is
// available.
std::vector<std::uint8_t> keyIdentifier(X509* x509) {
  if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x509); ski != nullptr) {
    return {ASN1_STRING_get0_data(ski), ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski)};
  }
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x509);
  if (bits == nullptr) return {};
  std::vector<std::uint8_t> digest(SHA_DIGEST_LENGTH);
  SHA1(ASN1_STRING_get0_data(bits), static_cast<size_t>(ASN1_STRING_length(bits)), digest.data());
  return digest;
}

}  // namespace

// The 20-byte digest becomes 40 characters, high nibble first; for example, byte 0x3A gives "3A".
std::string ThumbprintHex(std::span<const std::uint8_t> der) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(der.data(), der.size(), digest);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char b : digest) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xF]);
  }
  return text;
}

velk_cert_context* NewContext(std::span<const std::uint8_t> der) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  velk::OpenSslPtr<X509, X509_free> x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 advances p past what it parsed, so p must land exactly on the end of the input;
  // trailing bytes after one certificate are refused.
  if (!x509 || p != der.data() + der.size()) return nullptr;
  auto ctx = std::make_unique<velk_cert_context>();
  ctx->der.assign(der.begin(), der.end());
  ctx->subjectDer = nameDer(X509_get_subject_name(x509.get()));
  ctx->issuerDer = nameDer(X509_get_issuer_name(x509.get()));
  ctx->keyIdentifier = keyIdentifier(x509.get());
  // authorityKeyId stays empty when the certificate has no authority key identifier or it names no
  // key id.
  if (const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(x509.get()); aki != nullptr) {
    ctx->authorityKeyId.assign(ASN1_STRING_get0_data(aki), ASN1_STRING_get0_data(aki) + ASN1_STRING_length(aki));
  }
  // The X509 is moved in last because the helpers above read from it first. The context is
  // released to the caller holding one reference, which velk_cert_free drops.
  ctx->x509 = std::move(x509);
  return ctx.release();
}

std::optional<KeyProvInfo> GetKeyProv(const velk_cert_context& ctx) {
  // Returns a copy taken under the lock, so a concurrent velk_cert_set_property cannot change it
  // mid-read.
  std::lock_guard guard(ctx.lock);
  return ctx.keyProv;
}

}  // namespace velk::cert
