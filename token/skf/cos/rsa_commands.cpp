// RSA commands.
#include "cos/card_forms.h"
#include "cos/exchange.h"
#include "cos/text_bytes.h"

namespace pemberx {

namespace {

// Bound of the 16-bit bit-length field.
constexpr std::uint32_t kMax16 = 0xFFFF;

// The container address and the bit length as 16 bits, big-endian.
std::uint32_t GenerateInContainer(CardHandle card, const CommandDescriptor& desc, std::uint8_t p2,
                                  const Ref4& container, std::uint32_t bits, Out out,
                                  std::uint32_t& outLen) {
  // Cleared first so that the early return leaves outLen at 0.
  outLen = 0;
  if (bits > kMax16) return kExchangeFailedSw;
  ByteWriter data;
  data.Bytes(container).U16BE(static_cast<std::uint16_t>(bits));
  // Le is the bit length in bytes plus 4; for example, 2048 bits gives 256 + 4 = 260. out must
  // hold that many bytes or nothing is sent, and a longer answer is refused.
  return SendCommand(card, desc, {.p2 = p2, .data = data.View(), .le = bits / 8 + 4}, out, outLen);
}

}  // namespace

std::uint32_t COS_GenExtRSAKey(CardHandle card, std::uint32_t bits, Out out,
                               std::uint32_t& outLen) {
  outLen = 0;
  // A bit length that does not fit in 16 bits is refused before sending.
  if (bits > kMax16) return kExchangeFailedSw;
  ByteWriter data;
  data.U16BE(static_cast<std::uint16_t>(bits));
  // Modulus, exponent, private exponent and the five CRT values.
  const std::uint32_t le = bits == 1024 ? 0x0244 : 0x0484;
  // 1024 bits gives Le 0x0244 (580), and every other value gives 0x0484 (1156). out must hold at
  // least that much or ExchangeRaw refuses before sending.
  return SendCommand(card, cmd::kGenExtRSAKey, {.data = data.View(), .le = le}, out, outLen);
}

std::uint32_t COS_GenRSAKeyPair(CardHandle card, const Ref4& container, std::uint32_t bits,
                                Out out, std::uint32_t& outLen) {
  // The plain form sends P2 0; the extended form below puts the key spec there.
  return GenerateInContainer(card, cmd::kGenRSAKeyPair, 0, container, bits, out, outLen);
}

std::uint32_t COS_GenRSAKeyPairEx(CardHandle card, std::uint32_t keySpec, const Ref4& container,
                                  std::uint32_t bits, Out out, std::uint32_t& outLen) {
  // Only the low byte of keySpec fits in P2.
  return GenerateInContainer(card, cmd::kGenRSAKeyPairEx, LowByte(keySpec), container, bits, out,
                             outLen);
}

std::uint32_t COS_ImportRSAKeyPair(CardHandle card, const Ref4& container,
                                   std::uint32_t symmAlgId, Data wrappedKey, Data encryptedKey) {
  ByteWriter data;
  // Container, then the symmetric algorithm id as 32-bit little-endian. Each key blob follows with
  // its count, with four zero bytes between them.
  data.Bytes(container).U32LE(symmAlgId);
  AppendCounted(data, wrappedKey).Zeros(4);
  AppendCounted(data, encryptedKey);
  return SendCommand(card, cmd::kImportRSAKeyPair, {.data = data.View()});
}

std::uint32_t COS_ImportRSAKeyPairEx(CardHandle card, std::uint32_t keySpec,
                                     const Ref4& container,
                                     std::span<const std::uint8_t, 1160> privateKey) {
  ByteWriter data;
  // The span type fixes the private key at 1160 bytes; the key spec's low byte goes to P2.
  data.Bytes(container).Bytes(privateKey);
  return SendCommand(card, cmd::kImportRSAKeyPairEx,
                     {.p2 = LowByte(keySpec), .data = data.View()});
}

std::uint32_t COS_RSASignData(CardHandle card, const Ref4& container, Data data, Out out,
                              std::uint32_t& outLen) {
  ByteWriter body;
  body.Bytes(container).Bytes(data);
  // P1 and P2 are both 2 and Le is 0, so the signature is bounded only by the size of out.
  return SendCommand(card, cmd::kRSASignData, {.p1 = 2, .p2 = 2, .data = body.View()}, out,
                     outLen);
}

std::uint32_t COS_RSAVerify(CardHandle card, const RsaPublicKey& key, Data data,
                            Data signature) {
  ByteWriter body;
  // Public key, then the data and the signature, each with its count. Only the status word is
  // used.
  AppendRsaPublicKey(body, key);
  AppendCounted(body, data);
  AppendCounted(body, signature);
  return SendCommand(card, cmd::kRSAVerify, {.p1 = 2, .p2 = 2, .data = body.View()});
}

std::uint32_t COS_RSAExportSessionKey(CardHandle card, const Ref4& container,
                                      std::uint32_t algId, const RsaPublicKey& key, Out out,
                                      std::uint32_t& outLen) {
  ByteWriter data;
  // Container, algorithm id as 32-bit little-endian, then the public key. With Le 0 the answer is
  // bounded only by out.
  data.Bytes(container).U32LE(algId);
  AppendRsaPublicKey(data, key);
  return SendCommand(card, cmd::kRSAExportSessionKey, {.data = data.View()}, out, outLen);
}

std::uint32_t COS_ExtRSAPubKeyOperation(CardHandle card, const RsaPublicKey& key, Data input,
                                        Out out, std::uint32_t& outLen) {
  ByteWriter data;
  AppendRsaPublicKey(data, key);
  AppendCounted(data, input);
  // Le is the key length in bytes; for example, 2048 bits gives 256. out must hold that many
  // bytes.
  return SendCommand(card, cmd::kExtRSAPubKeyOperation, {.data = data.View(), .le = key.bitLen / 8},
                     out, outLen);
}

std::uint32_t COS_ExtRSAPriKeyOperation(CardHandle card, const RsaCrtKey& key, Data input,
                                        Out out, std::uint32_t& outLen) {
  ByteWriter data;
  // The key's bit length as 32-bit little-endian, then the five CRT parts in this order, then the
  // counted input. With Le 0 the answer is bounded by out.
  data.U32LE(key.bitLen)
      .Bytes(key.prime1)
      .Bytes(key.prime2)
      .Bytes(key.prime1Exponent)
      .Bytes(key.prime2Exponent)
      .Bytes(key.coefficient);
  AppendCounted(data, input);
  return SendCommand(card, cmd::kExtRSAPriKeyOperation, {.data = data.View()}, out, outLen);
}

std::uint32_t COS_RSAPriDecrypt(CardHandle card, std::uint32_t keySpec, const Ref4& container,
                                std::uint32_t bits, Data input, Out out, std::uint32_t& outLen) {
  ByteWriter data;
  data.Bytes(container).Bytes(input);
  // Le is bits / 8; for example, 1024 gives 128. Container and ciphertext form the data, and the
  // key spec's low byte goes to P2.
  return SendCommand(card, cmd::kRSAPriDecrypt,
                     {.p2 = LowByte(keySpec), .data = data.View(), .le = bits / 8}, out, outLen);
}

}  // namespace pemberx
