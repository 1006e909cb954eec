// Laying the card forms of keys, ciphertexts and cipher parameters into
// command data.
#pragma once

#include "cos/byte_order.h"
#include "cos/card_types.h"

namespace pemberx {

inline ByteWriter& AppendEccPublicKey(ByteWriter& w, const EccPublicKey& key) {
  return w.U32LE(key.bitLen).Bytes(key.x).Bytes(key.y);
}

inline ByteWriter& AppendEccCipher(ByteWriter& w, const EccCipher& cipher) {
  return w.Bytes(cipher.x)
      .Bytes(cipher.y)
      .Bytes(cipher.hash)
      .U32LE(static_cast<std::uint32_t>(cipher.cipher.size()))
      .Bytes(cipher.cipher);
}

inline ByteWriter& AppendRsaPublicKey(ByteWriter& w, const RsaPublicKey& key) {
  return w.U32LE(key.bitLen).Bytes(key.modulus).Bytes(key.exponent);
}

inline ByteWriter& AppendBlockParam(ByteWriter& w, const BlockParam& param) {
  return w.U32LE(param.algId)
      .U32LE(static_cast<std::uint32_t>(param.iv.size()))
      .Bytes(param.iv)
      .U32LE(param.paddingType)
      .U32LE(param.feedBitLen);
}

// A length-prefixed byte string: length (4, little-endian), bytes.
inline ByteWriter& AppendCounted(ByteWriter& w, std::span<const std::uint8_t> bytes) {
  return w.U32LE(static_cast<std::uint32_t>(bytes.size())).Bytes(bytes);
}

}  // namespace pemberx
