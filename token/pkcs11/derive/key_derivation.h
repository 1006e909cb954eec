// Key derivation: the SSL 3.0 key schedule (master secret from the
// pre-master secret, then MAC secrets, write keys and IVs from the master
// secret, with the export variant) on secret-key objects.
#pragma once

#include "mechanism_params.h"
#include "sessions.h"

#include <array>
#include <span>
#include <vector>

namespace halvex {

CK_RV CI_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                   CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                   CK_OBJECT_HANDLE_PTR phKey);

inline constexpr size_t kSsl3SecretLength = 48;
inline constexpr size_t kSsl3MaxBlocks = 10;  // the salts "A" to "JJJJJJJJJJ"

// The SSL 3.0 master secret of a 48-byte pre-master secret.
std::array<uint8_t, kSsl3SecretLength> ssl3MasterSecret(std::span<const uint8_t> preMaster,
                                                        std::span<const uint8_t> clientRandom,
                                                        std::span<const uint8_t> serverRandom);
// The first `blocks` 16-byte blocks of the SSL 3.0 key block (1 to 10).
std::vector<uint8_t> ssl3KeyBlock(std::span<const uint8_t> master,
                                  std::span<const uint8_t> serverRandom,
                                  std::span<const uint8_t> clientRandom, size_t blocks);

}  // namespace halvex
