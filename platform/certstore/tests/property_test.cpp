// Contexts and their properties: creation, references, the key-provider
// buffer by the two-call rule, thumbprint and key identifier.
#include "test_certs.h"
#include "velk/certstore.h"
#include "velk/registry.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>

namespace {

using namespace certtest;

// The deleter lets a CertPtr release one reference through velk_cert_free.
struct CertFree {
  void operator()(const velk_cert_context* c) const { velk_cert_free(c); }
};
using CertPtr = std::unique_ptr<const velk_cert_context, CertFree>;

// Copies 16-bit units up to the terminating zero; a null pointer gives an empty string.
std::u16string u16(const uint16_t* text) {
  std::u16string s;
  for (; text != nullptr && *text != 0; ++text) s.push_back(static_cast<char16_t>(*text));
  return s;
}

// All three malformed inputs must fail with the same bad-tag error: plain garbage, DER one byte
// short, and valid DER with one extra byte, which shows the input has to be exactly one
// certificate.
TEST(CertContext, CreatesOnlyFromExactlyOneCertificate) {
  KeyPtr key = NewKey();
  Bytes der = MakeCert({"leaf", "leaf", key.get()});
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"garbage", {0x01, 0x02, 0x03}},
      {"truncated", Bytes(der.begin(), der.end() - 1)},
      {"trailing byte", [&] { Bytes b = der; b.push_back(0); return b; }()},
  };
  for (const Case& c : cases) {
    // The last error is cleared so the check that follows sees only this call's error.
    velk_set_last_error(0);
    EXPECT_EQ(velk_cert_create(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), nullptr) << c.name;
    EXPECT_EQ(velk_get_last_error(), VELK_CRYPT_E_ASN1_BADTAG) << c.name;
  }
  // Null data with a non-zero length must also be refused.
  EXPECT_EQ(velk_cert_create(nullptr, 10), nullptr);

  CertPtr ctx(velk_cert_create(der.data(), static_cast<uint32_t>(der.size())));
  ASSERT_NE(ctx, nullptr);
  der[0] ^= 0xFF;  // the context holds its own copy
  uint32_t size = 0;
  const uint8_t* bytes = velk_cert_encoded(ctx.get(), &size);
  ASSERT_EQ(size, der.size());
  // The flip applied to the caller's buffer is undone here, so the context still holds the
  // original first byte.
  EXPECT_EQ(bytes[0], der[0] ^ 0xFF);
  EXPECT_EQ(std::memcmp(bytes + 1, der.data() + 1, size - 1), 0);
}

TEST(CertContext, DuplicatesShareOneContextUntilTheLastFree) {
  KeyPtr key = NewKey();
  const Bytes der = MakeCert({"leaf", "leaf", key.get()});
  const velk_cert_context* ctx = velk_cert_create(der.data(), static_cast<uint32_t>(der.size()));
  ASSERT_NE(ctx, nullptr);
  const velk_cert_context* dup = velk_cert_duplicate(ctx);
  // Duplicating hands back the same pointer; it counts a reference and makes no second object.
  EXPECT_EQ(dup, ctx);
  // Freeing one of two references reports success while the context stays alive.
  EXPECT_EQ(velk_cert_free(ctx), 1);
  // Still alive through the duplicate (ASan reports a use after free otherwise).
  uint32_t size = 0;
  EXPECT_NE(velk_cert_encoded(dup, &size), nullptr);
  EXPECT_EQ(size, der.size());
  {  // a property set through one reference is seen by all
    const std::u16string container = u"c";
    std::vector<uint16_t> c(container.begin(), container.end());
    c.push_back(0);
    velk_cert_key_prov_info info{c.data(), c.data(), 1, 0, VELK_AT_SIGNATURE};
    EXPECT_EQ(velk_cert_set_property(dup, VELK_CERT_KEY_PROV_INFO_PROP_ID, 0, &info), 1);
  }
  EXPECT_EQ(velk_cert_free(dup), 1);
  // Freeing null reports success, and duplicating null gives null.
  EXPECT_EQ(velk_cert_free(nullptr), 1);
  EXPECT_EQ(velk_cert_duplicate(nullptr), nullptr);
}

TEST(CertProperties, KeyProviderInfoByTheTwoCallRule) {
  KeyPtr key = NewKey();
  const Bytes der = MakeCert({"leaf", "leaf", key.get()});
  CertPtr ctx(velk_cert_create(der.data(), static_cast<uint32_t>(der.size())));
  ASSERT_NE(ctx, nullptr);

  uint32_t size = 0;
  velk_set_last_error(0);
  // Asking only for the size of a property that was never set fails with not-found.
  EXPECT_EQ(velk_cert_get_property(ctx.get(), VELK_CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size), 0);
  EXPECT_EQ(velk_get_last_error(), VELK_CRYPT_E_NOT_FOUND);

  // The non-ASCII container name checks that 16-bit units are copied unchanged.
  const std::u16string container = u"容器-1";
  const std::u16string provider = u"Microsoft Enhanced Cryptographic Provider v1.0";
  std::vector<uint16_t> c(container.begin(), container.end()), p(provider.begin(), provider.end());
  c.push_back(0);
  p.push_back(0);
  velk_cert_key_prov_info info{c.data(), p.data(), 1, VELK_CERT_SET_KEY_PROV_HANDLE_PROP_ID, VELK_AT_KEYEXCHANGE};
  ASSERT_EQ(velk_cert_set_property(ctx.get(), VELK_CERT_KEY_PROV_INFO_PROP_ID, 0, &info), 1);
  c[0] = 'X';  // copied, not borrowed

  ASSERT_EQ(velk_cert_get_property(ctx.get(), VELK_CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size), 1);
  const uint32_t needed = size;
  // The needed size is the record plus both texts with their terminators, two bytes per unit. The
  // 4-unit container takes 10 bytes and the 46-unit provider takes 94, so 104 bytes follow the
  // record.
  EXPECT_EQ(needed, sizeof(velk_cert_key_prov_info) + (container.size() + 1 + provider.size() + 1) * 2);

  // One byte short: nothing written past the stated capacity.
  std::vector<uint8_t> buffer(needed + 16, 0xAB);
  size = needed - 1;
  EXPECT_EQ(velk_cert_get_property(ctx.get(), VELK_CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size), 0);
  EXPECT_EQ(velk_get_last_error(), static_cast<uint32_t>(VELK_ERROR_MORE_DATA));
  // The short call still reports the full size needed.
  EXPECT_EQ(size, needed);
  for (uint8_t b : buffer) ASSERT_EQ(b, 0xAB);

  size = needed;
  ASSERT_EQ(velk_cert_get_property(ctx.get(), VELK_CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size), 1);
  // The byte just after the needed size stays untouched even when the call succeeds.
  EXPECT_EQ(buffer[needed], 0xAB);
  velk_cert_key_prov_info got;
  // The record is copied out with memcpy because the byte buffer has no alignment guarantee for
  // the struct.
  std::memcpy(&got, buffer.data(), sizeof got);
  EXPECT_EQ(u16(got.container_name), container);
  EXPECT_EQ(u16(got.provider_name), provider);
  EXPECT_EQ(got.provider_type, 1u);
  EXPECT_EQ(got.flags, static_cast<uint32_t>(VELK_CERT_SET_KEY_PROV_HANDLE_PROP_ID));
  EXPECT_EQ(got.key_spec, static_cast<uint32_t>(VELK_AT_KEYEXCHANGE));
  // The texts lie inside the buffer (self-relative).
  EXPECT_GE(reinterpret_cast<const uint8_t*>(got.container_name), buffer.data());
  EXPECT_LT(reinterpret_cast<const uint8_t*>(got.provider_name), buffer.data() + needed);

  // Removing it.
  ASSERT_EQ(velk_cert_set_property(ctx.get(), VELK_CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr), 1);
  // After the property is set with null data, reading it fails with not-found again.
  EXPECT_EQ(velk_cert_get_property(ctx.get(), VELK_CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size), 0);
  EXPECT_EQ(velk_get_last_error(), VELK_CRYPT_E_NOT_FOUND);
  // Only the key-provider property is settable.
  EXPECT_EQ(velk_cert_set_property(ctx.get(), VELK_CERT_SHA1_HASH_PROP_ID, 0, &info), 0);
  EXPECT_EQ(velk_get_last_error(), VELK_E_INVALIDARG);
}

// Two-call fetch of a property. Either failure gives an empty result, which looks the same as an
// empty property.
Bytes property(const velk_cert_context* ctx, uint32_t id) {
  uint32_t size = 0;
  if (velk_cert_get_property(ctx, id, nullptr, &size) != 1) return {};
  Bytes out(size);
  if (velk_cert_get_property(ctx, id, out.data(), &size) != 1) return {};
  out.resize(size);
  return out;
}

TEST(CertProperties, ThumbprintAndKeyIdentifier) {
  KeyPtr key = NewKey();
  const Bytes ski = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  const Bytes withSki = MakeCert({"a", "a", key.get(), nullptr, 1, ski});
  const Bytes withoutSki = MakeCert({"b", "b", key.get()});

  CertPtr a(velk_cert_create(withSki.data(), static_cast<uint32_t>(withSki.size())));
  CertPtr b(velk_cert_create(withoutSki.data(), static_cast<uint32_t>(withoutSki.size())));
  ASSERT_TRUE(a && b);

  Bytes thumb(SHA_DIGEST_LENGTH);
  SHA1(withSki.data(), withSki.size(), thumb.data());
  // The thumbprint is the SHA-1 digest of the whole DER encoding.
  EXPECT_EQ(property(a.get(), VELK_CERT_SHA1_HASH_PROP_ID), thumb);

  // When the certificate carries a subject key identifier, the key identifier property returns
  // those bytes as they stand.
  EXPECT_EQ(property(a.get(), VELK_CERT_KEY_IDENTIFIER_PROP_ID), ski);
  // Without the extension: SHA-1 of the public-key bits.
  const unsigned char* p = withoutSki.data();
  velk::OpenSslPtr<X509, X509_free> x(d2i_X509(nullptr, &p, static_cast<long>(withoutSki.size())));
  ASSERT_NE(x, nullptr);
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x.get());
  Bytes expected(SHA_DIGEST_LENGTH);
  SHA1(ASN1_STRING_get0_data(bits), static_cast<size_t>(ASN1_STRING_length(bits)), expected.data());
  EXPECT_EQ(property(b.get(), VELK_CERT_KEY_IDENTIFIER_PROP_ID), expected);

  uint32_t size = 0;
  // An unknown property id fails with not-found rather than invalid-argument.
  EXPECT_EQ(velk_cert_get_property(a.get(), 99, nullptr, &size), 0);
  EXPECT_EQ(velk_get_last_error(), VELK_CRYPT_E_NOT_FOUND);
}

}  // namespace
