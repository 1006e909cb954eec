// Argument checks shared by the RSA operations; each refusal is logged and
// comes before any command.
#pragma once

#include "key_records.h"
#include "kiv_log.h"
#include "skf/skf_results.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace pemberx::rsa {

// SAR_INVALIDPARAMERR, logged as "<operation>. <name> == NULL".
inline std::uint32_t NullArgument(std::string_view operation, std::string_view name) {
  KIV_LOG_ERROR(std::string(operation) + ". " + std::string(name) + " == NULL", 0);
  return SAR_INVALIDPARAMERR;
}

// A bit length argument: 1024 or 2048, else SAR_INVALIDPARAMERR.
inline std::uint32_t CheckBitsArgument(std::string_view operation, std::uint32_t bits) {
  if (records::IsRsaBitLen(bits)) return SAR_OK;
  KIV_LOG_ERROR(std::string(operation) + ". ulBitsLen", bits);
  return SAR_INVALIDPARAMERR;
}

// A caller key record of another BitLen than 1024 or 2048.
inline std::uint32_t KeyInfoTypeError(std::string_view operation, std::uint32_t bitLen) {
  KIV_LOG_ERROR(std::string(operation) + ". BitLen", bitLen);
  return SAR_KEYINFOTYPEERR;
}

// An input longer than the operation's command buffer takes.
inline std::uint32_t InputTooLong(std::string_view operation, std::uint64_t length) {
  KIV_LOG_ERROR(std::string(operation) + ". input length",
                static_cast<std::uint32_t>(std::min<std::uint64_t>(length, 0xFFFFFFFFu)));
  return SAR_INDATALENERR;
}

// An answer of another length than the operation expects: the card's
// fault, and nothing of it reaches the caller.
inline std::uint32_t AnswerLengthError(std::string_view command, std::uint32_t length) {
  KIV_LOG_ERROR(std::string(command) + " answer length", length);
  return SAR_CARD_STATUS_ERR;
}

}  // namespace pemberx::rsa
