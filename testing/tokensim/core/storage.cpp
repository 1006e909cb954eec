/*
 * Works out how much of the card's fixed storage its persistent contents take. Each application is
 * charged a fixed bookkeeping cost plus its files and containers. Each file is charged its cost
 * plus its created size, and each container its cost plus its private key and certificate bytes.
 * usedSpace adds up every application in 64 bits and caps the total at kStorageTotal. Because of
 * that cap, freeSpace never wraps below zero.
 */
#include "storage.h"

#include <algorithm>

namespace tokensim {

namespace {

// An absent key takes no room. A present key is charged only for the bytes of its private key, not
// for its public part.
std::uint32_t keySpace(const std::optional<KeyPair>& key) {
  return key ? static_cast<std::uint32_t>(key->privateKey.size()) : 0;
}

}  // namespace

// A file holds the space it was made with, no more and no less.
std::uint32_t fileSpace(const FileState& file) {
  // Example: a file created with 100 bytes costs 48 + 100 = 148, however much has been written to
  // it since.
  return kFileCost + file.createdSize;
}

std::uint32_t containerSpace(const ContainerState& c) {
  return kContainerCost + keySpace(c.signKey) + keySpace(c.exchangeKey) +
         static_cast<std::uint32_t>(c.signCert.size() + c.exchangeCert.size());
}

std::uint32_t applicationSpace(const Application& app) {
  std::uint32_t used = kApplicationCost;
  for (const auto& f : app.files) used += fileSpace(f);
  for (const auto& c : app.containers) used += containerSpace(c);
  return used;
}

std::uint32_t usedSpace(const PersistentState& card) {
  std::uint64_t used = 0;
  // Summing in 64 bits keeps a card with very many applications from wrapping the total before the
  // clamp below.
  for (const auto& app : card.applications) used += applicationSpace(app);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(used, kStorageTotal));
}

std::uint32_t freeSpace(const PersistentState& card) { return kStorageTotal - usedSpace(card); }

}  // namespace tokensim
