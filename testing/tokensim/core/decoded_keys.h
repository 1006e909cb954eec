// The OpenSSL form of the card's key pairs, made once per key: an
// operation takes it from here instead of decoding the stored bytes (and,
// for RSA, setting up its blinding) again.
#pragma once

#include <functional>

#include "card_state.h"
#include "openssl_owners.h"

namespace tokensim {

// The key made by `decode` the first time these key bytes are used; a new
// reference each call. Null when `decode` fails (nothing is kept then).
ossl::Pkey decodedKey(const KeyPair& key, const std::function<ossl::Pkey()>& decode);

}  // namespace tokensim
