// The user's key containers as files: one file per container in the
// user's folder "C:\Users\<user>\AppData\Roaming\Microsoft\Crypto\RSA",
// which the platform maps into the account's own profile folder (never a
// folder another account could make), the folder 0700 and each file 0600.
// A file is named after the SHA-256 of its container's name (in
// hexadecimal) and is always written whole, through a temporary file and a
// rename.
//
// File layout, little-endian: "VSCK", u32 version 1, u32 name length, the
// name, u32 pair count, then per pair: u32 key spec, u32 flags (1:
// exportable), u32 length and the pair's PRIVATEKEYBLOB, u32 length and
// the DER certificate attached to the key (may be 0).
#pragma once

#include "secret_bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velk::softcsp {

struct StoredPair {
  std::uint32_t spec = 0;
  bool exportable = false;
  capi::SecretBytes blob;
  std::vector<std::uint8_t> certificate;
};

struct StoredContainer {
  std::string name;
  std::vector<StoredPair> pairs;
};

// The name of the account the process runs as (velk_user_name): the
// default container's name, and the profile's.
std::string UserName();

// 0 or the NTE_ code of the failure. Names are 1 to 255 bytes.
std::uint32_t CreateContainer(const std::string& name);  // NTE_EXISTS when it is there
std::uint32_t DeleteContainer(const std::string& name);  // NTE_BAD_KEYSET when it is not
std::uint32_t LoadContainer(const std::string& name, StoredContainer& out);
std::uint32_t SaveContainer(const StoredContainer& container);
// The names of the user's containers, sorted.
std::vector<std::string> ListContainers();

// The folder's local path (made when missing); empty when it cannot be
// made or is not the user's own.
std::string ContainerFolder();

// Holds the folder's lock file (".lock", flock) while it lives, so that a
// read, change and write of a container by one process is not interleaved
// with another's. held() is false when the lock could not be taken.
class ContainerLock {
 public:
  ContainerLock();
  ContainerLock(const ContainerLock&) = delete;
  ContainerLock& operator=(const ContainerLock&) = delete;
  ~ContainerLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace velk::softcsp
