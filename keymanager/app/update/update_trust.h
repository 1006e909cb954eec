// What the update engine trusts: the anchors its downloads must chain to,
// and the newest configuration version it has accepted, so that an older
// (replayed) configuration is refused.
#ifndef TESSMOOR_APP_UPDATE_TRUST_H
#define TESSMOOR_APP_UPDATE_TRUST_H

#include "signature/detached_signature.h"

#include <optional>
#include <string>

namespace tessmoor::update {

// HKLM key manager key, value "UpdateTrustAnchors": a PEM file of the
// update signers' roots. Default: the file installed with the product,
// "C:\Program Files\VELK\UpdateRoots.pem" in the system root.
inline constexpr const char* kTrustAnchorsValue = "UpdateTrustAnchors";
inline constexpr const char* kDefaultTrustAnchors = "C:\\Program Files\\VELK\\UpdateRoots.pem";
// HKCU key manager key, value "UpdateConfigVersion": the newest MainVersion
// of a configuration accepted so far.
inline constexpr const char* kConfigVersionValue = "UpdateConfigVersion";

// The anchors file as a local path.
std::string TrustAnchorsPath();

// Verifies the file open on fd against the DER signature in sig_path.
velk::signature::Verdict VerifyWithSignatureFile(int fd, const std::string& sig_path);

std::optional<std::u16string> AcceptedConfigVersion();
void RecordAcceptedConfigVersion(const std::u16string& version);

}  // namespace tessmoor::update

#endif
