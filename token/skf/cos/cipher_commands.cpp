// Session-key and symmetric cipher commands; the data of every cipher
// command starts with the key's KeyRef.
#include <algorithm>

#include "cos/card_forms.h"
#include "cos/exchange.h"

namespace pemberx {

namespace {

std::uint32_t CipherInit(CardHandle card, const CommandDescriptor& desc, const KeyRef& key,
                         const BlockParam& param) {
  ByteWriter data;
  data.Bytes(key);
  AppendBlockParam(data, param);
  return SendCommand(card, desc, {.data = data.View()});
}

// How much answer a cipher command asks for.
enum class AnswerSize {
  sameLength,  // the data's length (decryption gives at most what it gets)
  plusBlock,   // the data's length and one block: with padding, or with a
               // block held back by an earlier update, encryption gives more
  all,         // Le 0000
};

constexpr std::uint32_t kCipherBlock = 16;

// KeyRef and the data, asking for the answer size given.
std::uint32_t CipherData(CardHandle card, const CommandDescriptor& desc, const KeyRef& key, Data data,
                         AnswerSize size, Out out, std::uint32_t& outLen) {
  ByteWriter body;
  body.Bytes(key).Bytes(data);
  std::uint32_t le = 0;
  if (size == AnswerSize::sameLength) le = static_cast<std::uint32_t>(data.size());
  if (size == AnswerSize::plusBlock) {
    le = std::min<std::uint32_t>(static_cast<std::uint32_t>(data.size()) + kCipherBlock, 0xFFFF);
  }
  return SendCommand(card, desc, {.data = body.View(), .le = le}, out, outLen);
}

}  // namespace

std::uint32_t COS_ImportSessionKey(CardHandle card, const Ref4& container, std::uint32_t algId,
                                   std::uint32_t wrappedLen, Data wrappedKey, Out out,
                                   std::uint32_t& outLen) {
  ByteWriter data;
  data.Bytes(container).U32LE(algId).U32LE(wrappedLen).Bytes(wrappedKey);
  return SendCommand(card, cmd::kImportSessionKey, {.data = data.View(), .le = 2}, out, outLen);
}

std::uint32_t COS_ImportSymmKey(CardHandle card, Data key, Out out, std::uint32_t& outLen) {
  return SendCommand(card, cmd::kImportSymmKey, {.data = key, .le = 2}, out, outLen);
}

std::uint32_t COS_EncryptInit(CardHandle card, const KeyRef& key, const BlockParam& param) {
  return CipherInit(card, cmd::kEncryptInit, key, param);
}

std::uint32_t COS_Encrypt(CardHandle card, const KeyRef& key, Data data, Out out,
                          std::uint32_t& outLen) {
  return CipherData(card, cmd::kEncrypt, key, data, AnswerSize::plusBlock, out, outLen);
}

std::uint32_t COS_EncryptUpdate(CardHandle card, const KeyRef& key, Data data, Out out,
                                std::uint32_t& outLen) {
  return CipherData(card, cmd::kEncryptUpdate, key, data, AnswerSize::plusBlock, out, outLen);
}

std::uint32_t COS_EncryptFinal(CardHandle card, const KeyRef& key, Out out,
                               std::uint32_t& outLen) {
  return CipherData(card, cmd::kEncryptFinal, key, {}, AnswerSize::all, out, outLen);
}

std::uint32_t COS_DecryptInit(CardHandle card, const KeyRef& key, const BlockParam& param) {
  return CipherInit(card, cmd::kDecryptInit, key, param);
}

std::uint32_t COS_Decrypt(CardHandle card, const KeyRef& key, Data data, Out out,
                          std::uint32_t& outLen) {
  return CipherData(card, cmd::kDecrypt, key, data, AnswerSize::sameLength, out, outLen);
}

std::uint32_t COS_DecryptUpdate(CardHandle card, const KeyRef& key, Data data, Out out,
                                std::uint32_t& outLen) {
  return CipherData(card, cmd::kDecryptUpdate, key, data, AnswerSize::all, out, outLen);
}

std::uint32_t COS_DecryptFinal(CardHandle card, const KeyRef& key, Out out,
                               std::uint32_t& outLen) {
  return CipherData(card, cmd::kDecryptFinal, key, {}, AnswerSize::all, out, outLen);
}

}  // namespace pemberx
