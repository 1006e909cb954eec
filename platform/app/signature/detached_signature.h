// Authentication of a downloaded file by its detached signature: a DER CMS
// SignedData over the file's bytes (the file "<name>.sig" beside it), with
// SHA-256, made by a certificate with the code-signing extended key usage
// that chains to one of the trust anchors.
#ifndef VELK_PLATFORM_APP_DETACHED_SIGNATURE_H
#define VELK_PLATFORM_APP_DETACHED_SIGNATURE_H

#include <cstdint>
#include <span>
#include <string>

namespace velk::signature {

enum class Verdict {
  Valid,
  NoAnchors,      // the trust anchors cannot be read
  Malformed,      // the signature is not a DER CMS SignedData
  WrongDigest,    // a signer that does not use SHA-256
  BadSignature,   // the bytes are not the ones signed, or the chain fails
  WrongUsage,     // a signer without the code-signing usage
  ReadError,      // the content could not be read
};

// Verifies the content read from fd, from its first byte to its end; the
// caller then uses the very bytes of that descriptor (not the path again).
// anchors_pem: a file of one or more PEM certificates.
Verdict VerifyDescriptor(int fd, std::span<const uint8_t> signature_der,
                         const std::string& anchors_pem);
Verdict VerifyBytes(std::span<const uint8_t> content, std::span<const uint8_t> signature_der,
                    const std::string& anchors_pem);

const char* VerdictName(Verdict verdict);

}  // namespace velk::signature

#endif
