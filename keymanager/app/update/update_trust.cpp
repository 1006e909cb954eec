/*
 * Finds the signers' trust anchors, verifies an open file against its detached signature file, and
 * reads and writes the accepted configuration version in the registry. Verification reads the
 * whole signature into memory and passes it, with the descriptor and the anchors path, to
 * VerifyDescriptor.
 */
#include "app/update/update_trust.h"

#include "app/update/update_file_info.h"
#include "foundation/support/folders.h"
#include "foundation/support/log_settings.h"
#include "foundation/support/registry_values.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace tessmoor::update {
namespace {

// Signature files larger than 64 KiB are refused rather than read to the end.
constexpr size_t kMaxSignature = 64 * 1024;

std::optional<std::vector<uint8_t>> ReadSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  uint8_t block[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    // A return of 0 is end of file and ends the read successfully, while a negative return is a
    // read error.
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    bytes.insert(bytes.end(), block, block + n);
    // Checked after each block, so at most one 4096-byte block past the limit is read before the
    // read gives up.
    if (bytes.size() > kMaxSignature) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return bytes;
}

}  // namespace

std::string TrustAnchorsPath() {
  // The default is replaced only by a non-empty value under the machine key.
  std::string configured = kDefaultTrustAnchors;
  if (RegKey key = RegKey::Open(VELK_HKEY_LOCAL_MACHINE, kKeyManagerConfigKey)) {
    if (auto value = ReadString(key.get(), kTrustAnchorsValue); value && !value->empty()) {
      configured = *value;
    }
  }
  // A path that cannot be made local gives an empty string.
  return LocalFolderPath(FromUtf8(configured)).value_or(std::string());
}

velk::signature::Verdict VerifyWithSignatureFile(int fd, const std::string& sig_path) {
  auto signature = ReadSmallFile(sig_path);
  // A signature file that is missing, unreadable or too large is reported as Malformed.
  if (!signature) return velk::signature::Verdict::Malformed;
  return velk::signature::VerifyDescriptor(fd, *signature, TrustAnchorsPath());
}

std::optional<std::u16string> AcceptedConfigVersion() {
  RegKey key = RegKey::Open(VELK_HKEY_CURRENT_USER, kKeyManagerConfigKey);
  if (!key) return std::nullopt;
  auto value = ReadString(key.get(), kConfigVersionValue);
  // A missing key, a missing value or an empty text all mean that no version has been accepted.
  if (!value || value->empty()) return std::nullopt;
  return FromUtf8(*value);
}

void RecordAcceptedConfigVersion(const std::u16string& version) {
  // Create opens the key or makes it first, and when that fails nothing is written.
  if (RegKey key = RegKey::Create(VELK_HKEY_CURRENT_USER, kKeyManagerConfigKey)) {
    WriteString(key.get(), kConfigVersionValue, ToUtf8(version));
  }
}

}  // namespace tessmoor::update
