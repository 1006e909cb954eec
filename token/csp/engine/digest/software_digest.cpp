// Host digests on EVP.
#include "software_digest.h"

namespace dornfel {
namespace {

// Null for a value outside the enum, which makes Create fail.
const EVP_MD* Method(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::md5: return EVP_md5();
    case DigestAlgorithm::sha1: return EVP_sha1();
    case DigestAlgorithm::sha256: return EVP_sha256();
    case DigestAlgorithm::sm3: return EVP_sm3();
  }
  return nullptr;
}

}  // namespace

std::optional<SoftwareDigest> SoftwareDigest::Create(DigestAlgorithm algorithm) {
  ContextPtr context(EVP_MD_CTX_new());
  const EVP_MD* method = Method(algorithm);
  if (!context || method == nullptr || EVP_DigestInit_ex(context.get(), method, nullptr) != 1)
    return std::nullopt;
  return SoftwareDigest(algorithm, std::move(context));
}

std::size_t SoftwareDigest::size() const {
  return static_cast<std::size_t>(EVP_MD_get_size(Method(algorithm_)));
}

bool SoftwareDigest::Update(std::span<const std::uint8_t> data) {
  if (finished_) return false;
  // Empty input succeeds without calling EVP; a finished digest refuses all input.
  return data.empty() || EVP_DigestUpdate(context_.get(), data.data(), data.size()) == 1;
}

bool SoftwareDigest::Final(std::span<std::uint8_t> out) {
  if (finished_ || out.size() < size()) return false;
  unsigned int length = 0;
  // The flag is set before finalizing, so even a failed EVP_DigestFinal_ex leaves the object
  // finished.
  finished_ = true;
  return EVP_DigestFinal_ex(context_.get(), out.data(), &length) == 1 && length == size();
}

std::optional<SoftwareDigest> SoftwareDigest::Duplicate() const {
  ContextPtr context(EVP_MD_CTX_new());
  // EVP_MD_CTX_copy_ex copies the running state. The finished flag is carried over, so a copy of a
  // finished digest also refuses Update and Final.
  if (!context || EVP_MD_CTX_copy_ex(context.get(), context_.get()) != 1) return std::nullopt;
  SoftwareDigest copy(algorithm_, std::move(context));
  copy.finished_ = finished_;
  return copy;
}

}  // namespace dornfel
