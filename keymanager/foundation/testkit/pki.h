// Test kit: keys and self-signed certificates made with the openssl tool
// (RSA keys from the build's test key pool while it has any), and OpenSSL
// objects loaded from them.
#ifndef TESSMOOR_FOUNDATION_TESTKIT_PKI_H
#define TESSMOOR_FOUNDATION_TESTKIT_PKI_H

#include "foundation/testkit/openssl_cli.h"
#include "test_keys.h"
#include "velk/openssl_owner.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

namespace tessmoor::testkit {

using PkeyPtr = velk::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using CertPtr = velk::OpenSslPtr<X509, X509_free>;

// The SM2 signing option for openssl commands. Its identity is the same 16 characters that
// SignData and VerifyData set, so signatures made by the tool and by OpenSSL calls agree.
inline constexpr const char* kSm2DistId = "distid:1234567812345678";

// name.key.pem and a self-signed name.pem / name.der. kind: "rsa", "rsa4096"
// or "sm2".
inline bool MakeSelfSigned(const std::string& dir, const std::string& name, const std::string& kind,
                           const std::string& subject) {
  std::string keygen;
  // RSA signs with SHA-256. The "sm2" kind replaces both the key command and this option.
  std::string sign = "-sha256";
  if (kind == "sm2") {
    keygen = "openssl genpkey -algorithm SM2 -out " + name + ".key.pem";
    sign = std::string("-sm3 -sigopt ") + kSm2DistId;
  } else {
    // Any kind other than "sm2" or "rsa4096", including an unknown one, gets a 2048-bit RSA key
    // command.
    keygen = velk::testing::RsaKeyCommand(kind == "rsa4096" ? 4096 : 2048, name + ".key.pem");
  }
  // One shell runs key, self-signed PEM and its DER copy joined by &&, so the first failing step
  // stops the rest and false comes back. The subject is single-quoted, so it must not contain a
  // single quote.
  return Sh(dir, keygen + " && openssl req -x509 -new -key " + name + ".key.pem " + sign + " -subj '" + subject +
                     "' -days 30 -out " + name + ".pem && openssl x509 -in " + name + ".pem -outform DER -out " +
                     name + ".der");
}

// Null when the file cannot be opened or holds no readable PEM private key. The file is closed
// either way.
inline PkeyPtr LoadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  PkeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return key;
}

// Null on bad DER. d2i advances p, which is a local pointer, so der itself is not moved.
inline CertPtr LoadCert(const Bytes& der) {
  const unsigned char* p = der.data();
  return CertPtr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// A digest signature by OpenSSL alone; SM2 keys sign with the default
// identity, as the key manager's peers do.
inline Bytes SignData(EVP_PKEY* key, const EVP_MD* md, const Bytes& data) {
  velk::OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  velk::OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // For SM2, the identity goes on a key context that is attached to the digest context before
  // init, so EVP_DigestSignInit uses that context and its identity.
  if (EVP_PKEY_is_a(key, "SM2")) {
    static constexpr char kId[] = "1234567812345678";
    if (EVP_PKEY_CTX_set1_id(pctx.get(), kId, 16) != 1) return {};
    EVP_MD_CTX_set_pkey_ctx(ctx.get(), pctx.get());
  }
  if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1) return {};
  size_t length = 0;
  // The first call, with a null buffer, only reports the maximum size. The second writes the
  // signature and may lower length, hence the resize.
  if (EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1) return {};
  Bytes sig(length);
  if (EVP_DigestSign(ctx.get(), sig.data(), &length, data.data(), data.size()) != 1) return {};
  sig.resize(length);
  // Freed while pctx is still alive, since the digest context may still point at that key context.
  ctx.reset();
  return sig;
}

inline bool VerifyData(EVP_PKEY* key, const EVP_MD* md, const Bytes& data, const Bytes& sig) {
  velk::OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  velk::OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (EVP_PKEY_is_a(key, "SM2")) {
    static constexpr char kId[] = "1234567812345678";
    if (EVP_PKEY_CTX_set1_id(pctx.get(), kId, 16) != 1) return false;
    EVP_MD_CTX_set_pkey_ctx(ctx.get(), pctx.get());
  }
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  // Any result but 1, whether an error or a mismatch, counts as not verified.
  const bool ok = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
  ctx.reset();
  return ok;
}

// Sized for the largest digest, then cut to the length EVP_Digest reports.
inline Bytes Digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
  out.resize(length);
  return out;
}

}  // namespace tessmoor::testkit

#endif
