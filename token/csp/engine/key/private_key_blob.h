// The RSA PRIVATEKEYBLOB read into the token's key-pair record: header,
// RSAPUBKEY (magic, bit length, public exponent), then modulus (n bytes),
// prime 1, prime 2, exponent 1, exponent 2, coefficient (n/2 each) and the
// private exponent (n), all least significant byte first. Its size is
// 20 + 9 x bits / 16: 596 bytes for 1024 bits, 1172 for 2048.
#pragma once

#include "skf/skf.h"

#include <cstdint>
#include <optional>
#include <span>

namespace dornfel {

// Wipes the record when it goes.
struct PrivateKeyRecord {
  RSAPRIVATEKEYBLOBEX record{};
  PrivateKeyRecord() = default;
  PrivateKeyRecord(const PrivateKeyRecord&) = delete;
  PrivateKeyRecord& operator=(const PrivateKeyRecord&) = delete;
  ~PrivateKeyRecord();
  // The public half as the token's public-key record.
  RSAPUBLICKEYBLOBEX PublicKey() const;
};

// False, with the record untouched, unless the blob is 1024 or 2048 bits
// and exactly as long as that layout.
bool ReadRsaPrivateKeyBlob(std::span<const std::uint8_t> blob, PrivateKeyRecord& out);

}  // namespace dornfel
