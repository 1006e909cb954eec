// Feeding the key manager's message handlers in tests: content in pieces
// through Init, Update and Final, and the bytes of a signed-data object.
#pragma once

#include "devices/tests/gm_test_data.h"
#include "foundation/crypto/crypto_msg.h"
#include "foundation/signeddata/signed_data.h"
#include "velk/com_ptr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace tessmoor::testing {

// A handler type: an operation and a data format.
constexpr uint32_t MsgType(uint32_t operation, uint32_t format) { return operation | format; }

// Init, the content in pieces, then Final: the handler's output (or, with
// a stream, what it wrote there); the first failure in `result`.
struct Outcome {
  KeyManagerResult result = 0;
  testkit::Bytes out;
};

inline Outcome Feed(CCryptoMsg& msg, uint32_t alg, const testkit::Bytes& content, size_t piece,
                    std::span<const uint8_t> in = {}, IStream* stream = nullptr) {
  Outcome outcome;
  outcome.result = msg.Init(alg, {}, static_cast<uint32_t>(content.size()), stream);
  for (size_t at = 0; outcome.result == 0 && at < content.size(); at += piece) {
    const size_t n = std::min(piece, content.size() - at);
    outcome.result = msg.Update(std::span<const uint8_t>(content).subspan(at, n), at + n == content.size());
  }
  if (outcome.result != 0) return outcome;
  if (stream != nullptr) {
    outcome.result = msg.Final(in, nullptr, nullptr);
    outcome.out = StreamBytes(stream);
    return outcome;
  }
  uint32_t length = 0;
  outcome.result = msg.Final(in, nullptr, &length);
  if (outcome.result != 0) return outcome;
  outcome.out.resize(length);
  outcome.result = msg.Final(in, outcome.out.data(), &length);
  outcome.out.resize(std::min<size_t>(length, outcome.out.size()));
  return outcome;
}

// The signature or message a signed-data object holds.
inline testkit::Bytes Signature(const CSignedData& data) {
  uint32_t length = 0;
  if (data.GetSignature(nullptr, &length) != 0) return {};
  testkit::Bytes out(length);
  if (data.GetSignature(out.data(), &length) != 0) return {};
  out.resize(length);
  return out;
}

}  // namespace tessmoor::testing
