/*
 * Checks a detached CMS signature over a descriptor or a byte span with OpenSSL. Both entry points
 * wrap their content in a BIO and call Verify, which loads the trust anchors, parses the DER,
 * checks the digest, runs CMS_verify and last checks the signer's usage; the first failing step
 * decides the verdict.
 */
#include "signature/detached_signature.h"

#include "velk/openssl_bio.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdint>

namespace velk::signature {
namespace {

using CmsPtr = OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;
using StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;

// Frees the stack only; the certificates in it are not released here.
void FreeCertStack(STACK_OF(X509) * certs) { sk_X509_free(certs); }
using SignerStack = OpenSslPtr<STACK_OF(X509), FreeCertStack>;

StorePtr LoadAnchors(const std::string& path) {
  StorePtr store(X509_STORE_new());
  BioPtr in(BIO_new_file(path.c_str(), "r"));
  if (!store || !in) return nullptr;
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    const int added = X509_STORE_add_cert(store.get(), cert);
    X509_free(cert);
    if (!added) return nullptr;
    ++count;
  }
  ERR_clear_error();  // the end of the file reads as an error
  // A file with no PEM certificate in it, a binary for one, ends here and gives NoAnchors.
  if (count == 0) return nullptr;
  // The chain is checked for any purpose here: the signer's own usage is
  // checked below, where code signing is required.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  return store;
}

bool SignersUseSha256(CMS_ContentInfo* cms) {
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
  // An empty signer set fails rather than passing vacuously; every signer must name SHA-256.
  if (!infos || sk_CMS_SignerInfo_num(infos) == 0) return false;
  for (int i = 0; i < sk_CMS_SignerInfo_num(infos); ++i) {
    X509_ALGOR* digest = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, i), nullptr, nullptr, &digest,
                             nullptr);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, digest);
    if (!oid || OBJ_obj2nid(oid) != NID_sha256) return false;
  }
  return true;
}

bool SignersMayCodeSign(CMS_ContentInfo* cms) {
  SignerStack signers(CMS_get0_signers(cms));
  if (!signers || sk_X509_num(signers.get()) == 0) return false;
  for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
    X509* cert = sk_X509_value(signers.get(), i);
    // A certificate without any extended key usage extension fails here too, so the signer must
    // carry it and name code signing in it.
    if (!(X509_get_extension_flags(cert) & EXFLAG_XKUSAGE)) return false;
    if (!(X509_get_extended_key_usage(cert) & XKU_CODE_SIGN)) return false;
  }
  return true;
}

Verdict Verify(BIO* content, std::span<const uint8_t> signature_der,
               const std::string& anchors_pem) {
  StorePtr store = LoadAnchors(anchors_pem);
  if (!store) return Verdict::NoAnchors;
  const unsigned char* p = signature_der.data();
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(signature_der.size())));
  // Trailing bytes after the DER structure, a type other than SignedData, or embedded content all
  // count as Malformed.
  if (!cms || p != signature_der.data() + signature_der.size() ||
      OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || !CMS_is_detached(cms.get())) {
    ERR_clear_error();
    return Verdict::Malformed;
  }
  // Checked before CMS_verify, so a SHA-1 signature reads as WrongDigest whether or not it would
  // verify.
  if (!SignersUseSha256(cms.get())) return Verdict::WrongDigest;
  // CMS_verify reads a memory BIO's bytes through a copy of its own, which it
  // loses when it fails before reading the content (an unknown digest in the
  // message's digest set, for one). A buffering filter in front is not a
  // memory BIO: no copy is made.
  BioPtr buffered(BIO_new(BIO_f_buffer()));
  if (!buffered) return Verdict::ReadError;
  // Puts the filter in front of the caller's BIO; BIO_pop below detaches it again, so freeing the
  // filter leaves content to its owner.
  BIO_push(buffered.get(), content);
  // CMS_BINARY hashes the bytes as they are, with no line-ending translation.
  const int ok = CMS_verify(cms.get(), nullptr, store.get(), buffered.get(), nullptr, CMS_BINARY);
  BIO_pop(buffered.get());
  ERR_clear_error();
  if (ok != 1) return Verdict::BadSignature;
  // Usage is judged only after a successful verification, so a signature that fails and also lacks
  // the usage reads as BadSignature.
  if (!SignersMayCodeSign(cms.get())) return Verdict::WrongUsage;
  return Verdict::Valid;
}

}  // namespace

Verdict VerifyDescriptor(int fd, std::span<const uint8_t> signature_der,
                         const std::string& anchors_pem) {
  // Rewinding lets an already-read descriptor be checked from its first byte; one that cannot seek
  // gives ReadError. BIO_NOCLOSE leaves the descriptor open for the caller.
  if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) return Verdict::ReadError;
  BioPtr content(BIO_new_fd(fd, BIO_NOCLOSE));
  if (!content) return Verdict::ReadError;
  return Verify(content.get(), signature_der, anchors_pem);
}

Verdict VerifyBytes(std::span<const uint8_t> content, std::span<const uint8_t> signature_der,
                    const std::string& anchors_pem) {
  BioPtr in = ReadOnlyBio(content);
  if (!in) return Verdict::ReadError;
  return Verify(in.get(), signature_der, anchors_pem);
}

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Valid: return "valid";
    case Verdict::NoAnchors: return "no trust anchors";
    case Verdict::Malformed: return "malformed signature";
    case Verdict::WrongDigest: return "digest not SHA-256";
    case Verdict::BadSignature: return "signature does not verify";
    case Verdict::WrongUsage: return "signer not for code signing";
    case Verdict::ReadError: return "content unreadable";
  }
  return "unknown";
}

}  // namespace velk::signature
