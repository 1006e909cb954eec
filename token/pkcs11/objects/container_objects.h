// Objects rebuilt from the containers of a USB token's application
// "VELK_APP": a private-key and a public-key object for each key pair whose
// public key can be exported and a certificate object for each certificate,
// bound to their container by VORN_SELF_NAME. They live in the token's
// session-object list with TokenFlag 1, are never stored, and keep their
// handles while their container is unchanged.
#pragma once

#include "token_record.h"

#include <span>
#include <string>
#include <vector>

namespace halvex {

// Container names longer than this are skipped.
inline constexpr size_t kMaxContainerName = 255;

// One key pair of a container as the card gave it.
struct PairRead {
  bool keyRead = false;
  std::vector<uint8_t> publicKeyBlob;  // RSAPUBLICKEYBLOB or ECCPUBLICKEYBLOB
  bool certRead = false;
  std::vector<uint8_t> certificate;
};

// One container as the card gave it.
struct ContainerRead {
  uint32_t type = 0;  // 1 RSA, 2 SM2
  PairRead pairs[2];  // [kUsageExchange], [kUsageSignature]
};

// ---- reading the card (container_reads.cpp) -------------------------------
// The application "VELK_APP" opened for one rebuild.
class ContainerApplication {
 public:
  explicit ContainerApplication(DEVHANDLE device);
  ~ContainerApplication();
  ContainerApplication(const ContainerApplication&) = delete;
  ContainerApplication& operator=(const ContainerApplication&) = delete;
  uint32_t result() const { return rc_; }
  // The SKF_EnumContainer list, asked for its length first.
  uint32_t listContainers(std::vector<uint8_t>* list) const;
  // Opens the container, reads its type and, for an RSA or SM2 container,
  // the public key and certificate of each pair (a certificate is asked for
  // its length first), and closes it. *failedStep names the SKF function of
  // a failure that stops the rebuild; a key or certificate that cannot be
  // exported is no failure.
  uint32_t readContainer(const std::string& name, ContainerRead* out,
                         const char** failedStep) const;

 private:
  HAPPLICATION app_ = nullptr;
  uint32_t rc_ = 0;
};

// ---- building the objects (container_objects.cpp) --------------------------
// The names of an SKF_EnumContainer list (zero-terminated names ended by an
// empty one). A name over kMaxContainerName bytes is skipped with a WARN
// line; an unterminated tail is no name.
std::vector<std::string> CII_ContainerNames(std::span<const uint8_t> list);

// The entries (1-based, 0 for none) of the previous snapshot whose name
// equals entry k of the current one and whose key, or certificate, of
// `usage` equals that entry's; a later match replaces an earlier one.
void CII_SearchContainerName(const TOKEN_STRUCT& token, size_t k, uint32_t usage,
                             size_t* keyEntry, size_t* certEntry);

// Rebuilds the objects of every container of a USB token into its
// session-object list, recording them in the current snapshot. Failures
// to open the application, list the containers or open or type a
// container are CKR_GENERAL_ERROR; the containers before keep their
// objects.
CK_RV CII_RestoreRSAKeyPairsObjects(TOKEN_STRUCT& token, uint32_t slotId);

// Drops the objects rebuilt from containers (TokenFlag 1 in the session-
// object list).
void CII_FreeContainerObjects(TOKEN_STRUCT& token);

}  // namespace halvex
