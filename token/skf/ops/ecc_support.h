// Helpers shared by the SM2 and agreement operations: argument checks,
// views of the caller's records, and the session-key records they make.
#pragma once

#include "card_refs.h"
#include "cos/card_types.h"
#include "handle_records.h"
#include "key_records.h"
#include "kiv_log.h"
#include "skf/skf_results.h"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace pemberx::ecc {

struct Arg {
  const void* pointer;
  std::string_view name;
};

// True (and ERROR "<operation>. <name> == NULL") when an argument is NULL.
inline bool MissingArgument(std::string_view operation, std::initializer_list<Arg> args) {
  for (const Arg& arg : args) {
    if (arg.pointer == nullptr) {
      KIV_LOG_ERROR(std::string(operation) + ". " + std::string(arg.name) + " == NULL", 0);
      return true;
    }
  }
  return false;
}

// ERROR "<what>" with the value, and SAR_INDATALENERR.
inline std::uint32_t TooLong(std::string_view what, std::uint32_t length) {
  KIV_LOG_ERROR(what, length);
  return SAR_INDATALENERR;
}

// An answer of the card that does not hold what it announces: ERROR
// "<command> answer" with its length, SAR_CARD_STATUS_ERR.
inline std::uint32_t BadAnswer(std::string_view command, std::size_t answerLen) {
  KIV_LOG_ERROR(std::string(command) + " answer", static_cast<std::uint32_t>(answerLen));
  return SAR_CARD_STATUS_ERR;
}

inline records::EccPublicKeyBlob PublicBlob(const std::uint8_t* p) {
  return records::EccPublicKeyBlob(p, records::kEccPublicKeyBlobSize);
}
inline records::EccPublicKeyBlobOut PublicBlobOut(std::uint8_t* p) {
  return records::EccPublicKeyBlobOut(p, records::kEccPublicKeyBlobSize);
}
inline records::EccPrivateKeyBlob PrivateBlob(const std::uint8_t* p) {
  return records::EccPrivateKeyBlob(p, records::kEccPrivateKeyBlobSize);
}
inline records::EccSignatureBlob SignatureBlob(const std::uint8_t* p) {
  return records::EccSignatureBlob(p, records::kEccSignatureBlobSize);
}
inline std::span<const std::uint8_t> Bytes(const std::uint8_t* p, std::uint32_t length) {
  return {p, length};
}

inline Ref4 Ref4Of(const KivAgreement& agreement) {
  return {agreement.AppID[0], agreement.AppID[1], agreement.ContainerID[0],
          agreement.ContainerID[1]};
}

// A session key of the card: the device, the algorithm, the container and
// the card's two KeyID bytes.
inline void SetSessionKey(KivSessionKey& key, KivDevice* device, std::uint32_t algId,
                          const Ref4& container, std::span<const std::uint8_t, 2> keyId) {
  key.pDev = device;
  key.ulAlgID = algId;
  for (std::size_t i = 0; i < 4; ++i) key.KeyRef[i] = container[i];
  key.KeyRef[4] = keyId[0];
  key.KeyRef[5] = keyId[1];
}

}  // namespace pemberx::ecc
