/*
 * Turns a sponsor's pending SM2 agreement into a fixed-size record and reads records back into the
 * session. Reading refuses a wrong length and a second agreement for the same application and
 * container. dropAgreements removes agreements by AppID, optionally narrowed to one ContainerID.
 */
#include "agreement_state.h"

#include <algorithm>
#include <array>

#include "bytes.h"

namespace tokensim {

namespace {

// Four header bytes plus the temporary key array's size; a 32-byte key gives a 36-byte record.
constexpr std::size_t kRecordSize = 2 + 2 + std::tuple_size_v<decltype(PendingAgreement::tempKey)>;

}  // namespace

std::vector<std::uint8_t> encodeAgreement(const PendingAgreement& agreement) {
  std::vector<std::uint8_t> out;
  out.reserve(kRecordSize);
  ByteWriter w(out);
  w.u16BE(agreement.appId);
  w.u16BE(agreement.containerId);
  w.bytes(agreement.tempKey);
  return out;
}

bool decodeAgreement(std::span<const std::uint8_t> record, SessionState& session) {
  // A record of any other length is refused before any field is read, so the fixed subspans below
  // stay in range.
  if (record.size() != kRecordSize) return false;
  PendingAgreement a;
  a.appId = readU16BE(record);
  a.containerId = readU16BE(record.subspan(2));
  const auto key = record.subspan(4);
  std::copy(key.begin(), key.end(), a.tempKey.begin());
  // A duplicate is refused rather than replacing the held agreement, so the first record read for
  // a container wins.
  const bool duplicate = std::any_of(
      session.agreements.begin(), session.agreements.end(),
      [&](const auto& p) { return p.appId == a.appId && p.containerId == a.containerId; });
  if (duplicate) return false;
  session.agreements.push_back(a);
  return true;
}

void dropAgreements(SessionState& session, std::uint16_t appId,
                    std::optional<std::uint16_t> containerId) {
  std::erase_if(session.agreements, [&](const PendingAgreement& a) {
    return a.appId == appId && (!containerId || a.containerId == *containerId);
  });
}

}  // namespace tokensim
