// Digest and MAC commands.
#include "cos/card_forms.h"
#include "cos/exchange.h"

namespace pemberx {

std::uint32_t COS_DigestInit(CardHandle card, std::uint8_t cardCode) {
  // The digest is chosen by P2 alone, and no command data is sent.
  return SendCommand(card, cmd::kDigestInit, {.p2 = cardCode});
}

std::uint32_t COS_DigestInit(CardHandle card, std::uint8_t cardCode,
                             const EccPublicKey& signerKey, Data signerId) {
  // Same instruction as the plain overload. The signer's public key and then its counted ID are
  // added as data.
  ByteWriter data;
  AppendEccPublicKey(data, signerKey);
  AppendCounted(data, signerId);
  return SendCommand(card, cmd::kDigestInit, {.p2 = cardCode, .data = data.View()});
}

std::uint32_t COS_Digest(CardHandle card, Data data, std::uint32_t digestLen, Out out,
                         std::uint32_t& outLen) {
  // Asks for exactly `digestLen` bytes, for example 32 for SM3 or SHA-256, so `out` must hold that
  // many.
  return SendCommand(card, cmd::kDigest, {.data = data, .le = digestLen}, out, outLen);
}

std::uint32_t COS_DigestUpdate(CardHandle card, Data data) {
  // The data is sent as is and nothing is returned.
  return SendCommand(card, cmd::kDigestUpdate, {.data = data});
}

std::uint32_t COS_DigestFinal(CardHandle card, std::uint32_t digestLen, Out out,
                              std::uint32_t& outLen) {
  return SendCommand(card, cmd::kDigestFinal, {.le = digestLen}, out, outLen);
}

std::uint32_t COS_MacInit(CardHandle card, const KeyRef& key, const BlockParam& param) {
  ByteWriter data;
  // Layout: key reference, then block parameters. The encrypt and decrypt Init commands take the
  // same parameter type.
  data.Bytes(key);
  AppendBlockParam(data, param);
  return SendCommand(card, cmd::kMacInit, {.data = data.View()});
}

std::uint32_t COS_Mac(CardHandle card, const KeyRef& key, Data data, std::uint32_t macLen,
                      Out out, std::uint32_t& outLen) {
  ByteWriter body;
  // The data follows the key reference with no length prefix, unlike the counted fields of the SM2
  // commands.
  body.Bytes(key).Bytes(data);
  return SendCommand(card, cmd::kMac, {.data = body.View(), .le = macLen}, out, outLen);
}

std::uint32_t COS_MacUpdate(CardHandle card, const KeyRef& key, Data data) {
  ByteWriter body;
  body.Bytes(key).Bytes(data);
  return SendCommand(card, cmd::kMacUpdate, {.data = body.View()});
}

std::uint32_t COS_MacFinal(CardHandle card, const KeyRef& key, std::uint32_t macLen, Out out,
                           std::uint32_t& outLen) {
  // Only the key reference is sent; `macLen` is the exact answer size asked for.
  return SendCommand(card, cmd::kMacFinal, {.data = key, .le = macLen}, out, outLen);
}

}  // namespace pemberx
