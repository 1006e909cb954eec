// SM2 commands.
#include "cos/card_forms.h"
#include "cos/exchange.h"
#include "cos/text_bytes.h"

namespace pemberx {

namespace {

// SGD_SM2_3, the asymmetric algorithm named in an enveloped key import.
constexpr std::uint32_t kSgdSm2_3 = 0x00020400;
// Size of the private key that follows it.
constexpr std::uint32_t kEccPrivateKeySize = 32;
// The fixed cipher field of a container-key decryption.
constexpr std::size_t kPriDecryptCipherField = 512;

// Used by both ECC key-pair generators; each has its own descriptor and P2. The data is the
// container plus bitLen as 32-bit little-endian. It asks for 0x40 (64) answer bytes, so a smaller
// `out` is refused before sending.
std::uint32_t GenerateInContainer(CardHandle card, const CommandDescriptor& desc, std::uint8_t p2,
                                  const Ref4& container, std::uint32_t bitLen, Out out,
                                  std::uint32_t& outLen) {
  ByteWriter data;
  data.Bytes(container).U32LE(bitLen);
  return SendCommand(card, desc, {.p2 = p2, .data = data.View(), .le = 0x40}, out, outLen);
}

// Container, algorithm, the other side's two public keys and two counted IDs.
ByteWriter AgreementData(const Ref4& container, std::uint32_t algId, const EccPublicKey& key,
                         const EccPublicKey& tempKey, Data firstId, Data secondId) {
  // The two callers pass the IDs in opposite order, so the other side's ID always comes first.
  ByteWriter data;
  data.Bytes(container).U32LE(algId);
  AppendEccPublicKey(data, key);
  AppendEccPublicKey(data, tempKey);
  AppendCounted(data, firstId);
  AppendCounted(data, secondId);
  return data;
}

}  // namespace

std::uint32_t COS_GenECCKeyPair(CardHandle card, const Ref4& container, std::uint32_t bitLen,
                                Out out, std::uint32_t& outLen) {
  // The plain generator always sends P2 0.
  return GenerateInContainer(card, cmd::kGenECCKeyPair, 0, container, bitLen, out, outLen);
}

std::uint32_t COS_GenECCKeyPairEx(CardHandle card, std::uint32_t keySpec, const Ref4& container,
                                  std::uint32_t bitLen, Out out, std::uint32_t& outLen) {
  return GenerateInContainer(card, cmd::kGenECCKeyPairEx, LowByte(keySpec), container, bitLen,
                             out, outLen);
}

std::uint32_t COS_GeneExtECCKey(CardHandle card, Out out, std::uint32_t& outLen) {
  // No data and no requested length; only `out` limits the answer.
  return SendCommand(card, cmd::kGeneExtECCKey, {}, out, outLen);
}

std::uint32_t COS_ImportECCKeyPair(CardHandle card, const Ref4& container,
                                   const EnvelopedEccKey& key) {
  ByteWriter data;
  // Layout: container, SGD_SM2_3, symmetric algorithm, public key bit length, wrapped key,
  // key.bits, X, Y, the constant 32, then the encrypted private key.
  data.Bytes(container).U32LE(kSgdSm2_3).U32LE(key.symmAlgId).U32LE(key.publicKey.bitLen);
  AppendEccCipher(data, key.wrappedKey);
  data.U32LE(key.bits)
      .Bytes(key.publicKey.x)
      .Bytes(key.publicKey.y)
      .U32LE(kEccPrivateKeySize)
      .Bytes(key.encryptedPrivateKey);
  return SendCommand(card, cmd::kImportECCKeyPair, {.data = data.View()});
}

std::uint32_t COS_ImportECCKeyPairEx(CardHandle card, std::uint32_t keySpec,
                                     const Ref4& container, const EccPublicKey& publicKey,
                                     Bytes32 privateKey) {
  ByteWriter data;
  data.Bytes(container);
  // The container, then the public key, then the 32 raw private key bytes. keySpec goes in P2.
  AppendEccPublicKey(data, publicKey).Bytes(privateKey);
  return SendCommand(card, cmd::kImportECCKeyPairEx,
                     {.p2 = LowByte(keySpec), .data = data.View()});
}

std::uint32_t COS_ECCSignData(CardHandle card, const Ref4& container, Data digest, Out out,
                              std::uint32_t& outLen) {
  ByteWriter data;
  data.Bytes(container).Bytes(digest);
  // P1 is always 2. The digest follows the container with no length prefix.
  return SendCommand(card, cmd::kECCSignData, {.p1 = 2, .data = data.View()}, out, outLen);
}

std::uint32_t COS_ECCVerify(CardHandle card, const EccPublicKey& key, Data data, Bytes32 r,
                            Bytes32 s) {
  ByteWriter body;
  AppendEccPublicKey(body, key);
  // Public key, counted data, then r and s, 32 bytes each.
  AppendCounted(body, data).Bytes(r).Bytes(s);
  return SendCommand(card, cmd::kECCVerify, {.data = body.View()});
}

std::uint32_t COS_ECCExportSessionKey(CardHandle card, const Ref4& container,
                                      const EccPublicKey& key, std::uint32_t algId, Out out,
                                      std::uint32_t& outLen) {
  ByteWriter data;
  data.Bytes(container);
  // Here the algorithm ID comes after the public key, not right after the container as it does in
  // the agreement data.
  AppendEccPublicKey(data, key).U32LE(algId);
  return SendCommand(card, cmd::kECCExportSessionKey, {.data = data.View()}, out, outLen);
}

std::uint32_t COS_ExtECCEncrypt(CardHandle card, const EccPublicKey& key, Data plain, Out out,
                                std::uint32_t& outLen) {
  ByteWriter data;
  AppendEccPublicKey(data, key);
  // The plaintext is counted, so the card gets its length before the bytes.
  AppendCounted(data, plain);
  return SendCommand(card, cmd::kExtECCEncrypt, {.data = data.View()}, out, outLen);
}

std::uint32_t COS_ExtECCDecrypt(CardHandle card, std::uint32_t bitLen, Bytes32 privateKey,
                                const EccCipher& cipher, Out out, std::uint32_t& outLen) {
  ByteWriter data;
  // The bit length and the raw private key come first, then the cipher in its card form.
  data.U32LE(bitLen).Bytes(privateKey);
  AppendEccCipher(data, cipher);
  return SendCommand(card, cmd::kExtECCDecrypt, {.data = data.View()}, out, outLen);
}

std::uint32_t COS_ECCPriDecrypt(CardHandle card, std::uint32_t keySpec, const Ref4& container,
                                const EccCipher& cipher, Out out, std::uint32_t& outLen) {
  // outLen is cleared first, so the early refusal below also leaves it at 0.
  outLen = 0;
  // Checked before framing: a cipher of 513 bytes returns kExchangeFailedSw without sending, while
  // one of exactly 512 fills the field with no padding.
  if (cipher.cipher.size() > kPriDecryptCipherField) return kExchangeFailedSw;
  // Fits in 32 bits, since it is at most 512.
  const auto cipherLen = static_cast<std::uint32_t>(cipher.cipher.size());
  ByteWriter data;
  // A 100-byte cipher is sent as 100 bytes followed by 412 zeros. The real length travels in the
  // preceding field, and the same value is used as Le.
  data.Bytes(container)
      .Bytes(cipher.x)
      .Bytes(cipher.y)
      .Bytes(cipher.hash)
      .U32LE(cipherLen)
      .Padded(cipher.cipher, kPriDecryptCipherField);
  return SendCommand(card, cmd::kECCPriDecrypt,
                     {.p2 = LowByte(keySpec), .data = data.View(), .le = cipherLen}, out, outLen);
}

std::uint32_t COS_GenerateAgreementDataWithECC(CardHandle card, const Ref4& container,
                                               std::uint32_t algId, Out out,
                                               std::uint32_t& outLen) {
  ByteWriter data;
  data.Bytes(container).U32LE(algId);
  // No answer length is requested, so `out` alone limits the answer.
  return SendCommand(card, cmd::kGenerateAgreementDataWithECC, {.data = data.View()}, out,
                     outLen);
}

std::uint32_t COS_GenerateAgreementDataAndKeyWithECC(CardHandle card, const Ref4& container,
                                                     std::uint32_t algId,
                                                     const EccPublicKey& sponsorKey,
                                                     const EccPublicKey& sponsorTempKey,
                                                     Data sponsorId, Data id, Out out,
                                                     std::uint32_t& outLen) {
  // In the responder call, the sponsor's ID is passed as the first ID, ahead of the responder's
  // own.
  const ByteWriter data =
      AgreementData(container, algId, sponsorKey, sponsorTempKey, sponsorId, id);
  return SendCommand(card, cmd::kGenerateAgreementDataAndKeyWithECC, {.data = data.View()}, out,
                     outLen);
}

std::uint32_t COS_GenerateKeyWithECC(CardHandle card, const Ref4& container,
                                     std::uint32_t algId, const EccPublicKey& responderKey,
                                     const EccPublicKey& responderTempKey, Data responderId,
                                     Data sponsorId, Out out, std::uint32_t& outLen) {
  const ByteWriter data =
      AgreementData(container, algId, responderKey, responderTempKey, responderId, sponsorId);
  // Asks for 4 answer bytes. The responder's ID is placed first, mirroring the responder call.
  return SendCommand(card, cmd::kGenerateKeyWithECC, {.data = data.View(), .le = 4}, out, outLen);
}

std::uint32_t COS_ExportPublicKey(CardHandle card, bool signingKey, const Ref4& container,
                                  Out out, std::uint32_t& outLen) {
  // P1 is 0 when `signingKey` is true and 1 otherwise.
  return SendCommand(card, cmd::kExportPublicKey,
                     {.p1 = static_cast<std::uint8_t>(signingKey ? 0 : 1), .data = container}, out,
                     outLen);
}

}  // namespace pemberx
