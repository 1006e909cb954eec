// The containers of a USB token as the latest rebuild of its container
// objects found them, with the handles it gave their objects, so that an
// unchanged container gets the same handles at the next rebuild.
#pragma once

#include "pkcs11/pkcs11.h"

#include <cstdint>
#include <string>
#include <vector>

namespace halvex {

// Key-pair usages, also the index of a pair in its entry.
inline constexpr uint32_t kUsageExchange = 0;
inline constexpr uint32_t kUsageSignature = 1;

struct SnapshotPair {
  bool keyPresent = false;   // the public key was exported
  bool certPresent = false;  // the certificate was exported
  std::vector<uint8_t> key;          // RSA: the Modulus field; SM2: XCoordinate, YCoordinate
  std::vector<uint8_t> certificate;  // the whole certificate
  CK_OBJECT_HANDLE publicHandle = 0;
  CK_OBJECT_HANDLE privateHandle = 0;
  CK_OBJECT_HANDLE certificateHandle = 0;
};

struct SnapshotEntry {
  std::string name;
  uint32_t type = 0;  // 1 RSA, 2 SM2, other: no key pair
  SnapshotPair pairs[2];  // [kUsageExchange], [kUsageSignature]
};

// One entry per container, in the order SKF_EnumContainer lists them; it
// grows with the token.
struct CONTAINER_SNAPSHOT {
  std::vector<SnapshotEntry> entries;
};

}  // namespace halvex
