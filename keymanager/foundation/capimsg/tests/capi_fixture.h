// The message handlers' tests: the emulated token behind "LQT Corvane CSP"
// or a container of the software provider (corvane_token.h) with
// certificate objects for its keys and the software peer, the openssl tool,
// and one helper that streams content through a handler.
#pragma once

#include "foundation/capimsg/capi_handles.h"
#include "foundation/crypto/crypto_msg.h"
#include "foundation/testkit/openssl_run.h"

#include "corvane_token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tessmoor::capimsgtest {

using Bytes = std::vector<uint8_t>;

inline Bytes Pattern(size_t size, uint8_t seed = 1) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed);
  return bytes;
}

struct Outcome {
  KeyManagerResult result = KMR_SUCCESS;
  Bytes out;
};

// Init, the content in pieces of at most `piece` bytes (the last marked
// last), then Final: with a stream (envelopes) once, else with a length
// query and a buffer of the length reported. The first failing step's
// result.
inline Outcome Stream(CCryptoMsg& msg, uint32_t alg, std::span<const uint8_t> param, const Bytes& content,
                      size_t piece, std::span<const uint8_t> in = {}, IStream* stream = nullptr) {
  Outcome outcome;
  outcome.result = msg.Init(alg, param, static_cast<uint32_t>(content.size()), stream);
  for (size_t at = 0; outcome.result == KMR_SUCCESS && at < content.size(); at += piece) {
    const size_t n = std::min(piece, content.size() - at);
    outcome.result = msg.Update(std::span<const uint8_t>(content).subspan(at, n), at + n == content.size());
  }
  if (outcome.result != KMR_SUCCESS) return outcome;
  if (stream != nullptr) {
    outcome.result = msg.Final(in, nullptr, nullptr);
    return outcome;
  }
  uint32_t length = 0;
  outcome.result = msg.Final(in, nullptr, &length);
  if (outcome.result != KMR_SUCCESS) return outcome;
  outcome.out.resize(length);
  outcome.result = msg.Final(in, outcome.out.data(), &length);
  // What the call wrote: a verdict is written also with a failure.
  outcome.out.resize(std::min<size_t>(length, outcome.out.size()));
  return outcome;
}

// Over the token; a test class that also runs over the software provider
// names the key store by overriding Store().
class CapiMsgTest : public ::testing::Test {
 protected:
  virtual capitest::KeyStore Store() const { return capitest::KeyStore::Token; }

  void SetUp() override {
    token_.emplace(Store());
    ASSERT_EQ(token_->error(), "");
    ASSERT_TRUE(tool_.ok());
    ASSERT_EQ(signCert_.FromBuffer(token_->signCert().data(), static_cast<uint32_t>(token_->signCert().size())),
              KMR_SUCCESS);
    ASSERT_EQ(exchangeCert_.FromBuffer(token_->exchangeCert().data(),
                                       static_cast<uint32_t>(token_->exchangeCert().size())),
              KMR_SUCCESS);
    ASSERT_EQ(softCert_.FromBuffer(token_->softCert().data(), static_cast<uint32_t>(token_->softCert().size())),
              KMR_SUCCESS);
  }

  std::string File(const std::string& name) const { return token_->file(name).string(); }

  std::optional<capitest::CorvaneToken> token_;
  testkit::OpenSslTool tool_;
  CX509Certificate signCert_, exchangeCert_, softCert_;
};

// A test class run over both key stores: TEST_P, instantiated with
// INSTANTIATE_OVER_KEY_STORES.
template <typename Base>
class OverKeyStores : public Base, public ::testing::WithParamInterface<capitest::KeyStore> {
 protected:
  capitest::KeyStore Store() const override { return this->GetParam(); }
};

#define INSTANTIATE_OVER_KEY_STORES(Suite)                                                          \
  INSTANTIATE_TEST_SUITE_P(, Suite, ::testing::Values(capitest::KeyStore::Token, capitest::KeyStore::Software), \
                           [](const auto& info) { return std::string(capitest::KeyStoreName(info.param)); })

}  // namespace tessmoor::capimsgtest
