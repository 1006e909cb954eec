/*
 * Builds the packed device information record one field at a time through ByteWriter, in the order
 * the offsets in dev_info.h give. The versions, texts and capability words are fixed, except the
 * label and serial taken from the card and the SM1 bits. Free space is worked out from the card's
 * persistent state on each call, so the record shows the storage in use at that moment.
 */
#include "dev_info.h"

#include "algorithm_ids.h"
#include "bytes.h"
#include "card_state.h"
#include "storage.h"

namespace tokensim {

namespace {

struct VersionPair {
  std::uint8_t major;
  std::uint8_t minor;
};
constexpr VersionPair kStructVersion{1, 0};
constexpr VersionPair kHardware{1, 0};
constexpr VersionPair kFirmware{1, 0};

std::uint32_t symmetricCapabilities(const PersistentState& card) {
  std::uint32_t caps = SGD_SM4_ECB | SGD_SM4_CBC | SGD_SM4_MAC;
  // SM1 bits are added only when the card's sm1StandIn flag is set; SM4 is always reported.
  if (card.sm1StandIn) caps |= SGD_SM1_ECB | SGD_SM1_CBC | SGD_SM1_MAC;
  return caps;
}

}  // namespace

std::vector<std::uint8_t> deviceInfoRecord(const PersistentState& card) {
  std::vector<std::uint8_t> out;
  out.reserve(kDevInfoSize);
  ByteWriter w(out);
  w.u8(kStructVersion.major);
  w.u8(kStructVersion.minor);
  w.paddedText(kManufacturer, 64);
  w.paddedText(kIssuer, 64);
  w.paddedText(card.label, 32);
  w.paddedText(card.serial, 32);
  w.u8(kHardware.major);
  w.u8(kHardware.minor);
  w.u8(kFirmware.major);
  w.u8(kFirmware.minor);
  w.u32LE(symmetricCapabilities(card));
  w.u32LE(SGD_RSA | SGD_SM2_1 | SGD_SM2_2 | SGD_SM2_3);
  w.u32LE(SGD_SM3 | SGD_SHA1 | SGD_SHA256);
  // The device authentication algorithm word is SM4 ECB, the cipher the device authentication
  // command uses to check the host's answer.
  w.u32LE(SGD_SM4_ECB);
  w.u32LE(kStorageTotal);
  w.u32LE(freeSpace(card));
  w.u32LE(kMaxEccBufferSize);
  w.u32LE(kMaxBufferSize);
  // The 64 reserved zero bytes close the record: 230 + 64 = 294, which is kDevInfoSize.
  w.zeros(64);
  return out;
}

}  // namespace tokensim
