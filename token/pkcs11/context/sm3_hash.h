// The SM3 hash of one digest or signature. The token has one hash context:
// the first operation that asks gets it, and an operation that asks while
// another holds it hashes on the host (same result), so two sessions
// hashing at once never spoil each other's digest.
#pragma once

#include "skf_handle.h"

#include <openssl/evp.h>

#include <memory>

namespace halvex {

class Sm3Hash {
 public:
  Sm3Hash() = default;
  ~Sm3Hash() { reset(); }
  Sm3Hash(const Sm3Hash&) = delete;
  Sm3Hash& operator=(const Sm3Hash&) = delete;

  // Takes the device's hash context when it is free: true, and the caller
  // starts the token's hash into card(). False when another operation of
  // this process holds it.
  bool takeCard(DEVHANDLE device);
  // Starts the hash on the host instead; false when OpenSSL refuses.
  bool startOnHost();
  SkfHandle& card() { return card_; }
  const SkfHandle& card() const { return card_; }
  EVP_MD_CTX* host() const { return host_.get(); }
  // Ends either hash and gives the token's context back.
  void reset();

 private:
  struct FreeMdCtx {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  SkfHandle card_;
  DEVHANDLE device_ = nullptr;  // whose hash context this one holds
  std::unique_ptr<EVP_MD_CTX, FreeMdCtx> host_;
};

}  // namespace halvex
