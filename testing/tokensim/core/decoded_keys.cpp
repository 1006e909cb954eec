#include "decoded_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "velk/immortal.h"

namespace tokensim {

namespace {

// A test run uses a handful of keys at a time.
constexpr std::size_t kKeptKeys = 16;

struct Kept {
  KeyAlgorithm algorithm;
  std::vector<std::uint8_t> bytes;
  ossl::Pkey key;
  std::uint64_t lastUse = 0;
};

struct Cache {
  std::mutex mutex;
  std::vector<Kept> keys;
  std::uint64_t uses = 0;
};

Cache& cache() {
  static velk::Immortal<Cache> instance;
  return instance.value;
}

// The keys go before OpenSSL cleans up at exit (this handler is registered
// after OpenSSL's own, so it runs first), or when the library holding the
// cache is unloaded.
void freeKeys() {
  Cache& c = cache();
  const std::lock_guard lock(c.mutex);
  for (Kept& k : c.keys) OPENSSL_cleanse(k.bytes.data(), k.bytes.size());
  std::vector<Kept>().swap(c.keys);
}

ossl::Pkey reference(EVP_PKEY* key) {
  return EVP_PKEY_up_ref(key) == 1 ? ossl::Pkey(key) : nullptr;
}

}  // namespace

ossl::Pkey decodedKey(const KeyPair& key, const std::function<ossl::Pkey()>& decode) {
  Cache& c = cache();
  {
    const std::lock_guard lock(c.mutex);
    for (Kept& k : c.keys) {
      if (k.algorithm == key.algorithm && k.bytes == key.privateKey) {
        k.lastUse = ++c.uses;
        return reference(k.key.get());
      }
    }
  }
  ossl::Pkey decoded = decode();
  if (!decoded) return nullptr;
  ossl::Pkey handed = reference(decoded.get());
  const std::lock_guard lock(c.mutex);
  if (c.keys.size() >= kKeptKeys) {
    auto oldest = c.keys.begin();
    for (auto it = c.keys.begin(); it != c.keys.end(); ++it) {
      if (it->lastUse < oldest->lastUse) oldest = it;
    }
    OPENSSL_cleanse(oldest->bytes.data(), oldest->bytes.size());
    c.keys.erase(oldest);
  }
  c.keys.push_back({key.algorithm, key.privateKey, std::move(decoded), ++c.uses});
  static const bool registered = std::atexit(freeKeys) == 0;
  (void)registered;
  return handed;
}

}  // namespace tokensim
