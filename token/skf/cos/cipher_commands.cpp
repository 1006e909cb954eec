// Session-key and symmetric cipher commands; the data of every cipher
// command starts with the key's KeyRef.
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

// KeyRef and the data; `sameLength`: Le is the data's length, else 0000.
std::uint32_t CipherData(CardHandle card, const CommandDescriptor& desc, const KeyRef& key, Data data,
                         bool sameLength, Out out, std::uint32_t& outLen) {
  ByteWriter body;
  body.Bytes(key).Bytes(data);
  const auto le = sameLength ? static_cast<std::uint32_t>(data.size()) : 0u;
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
  return CipherData(card, cmd::kEncrypt, key, data, true, out, outLen);
}

std::uint32_t COS_EncryptUpdate(CardHandle card, const KeyRef& key, Data data, Out out,
                                std::uint32_t& outLen) {
  return CipherData(card, cmd::kEncryptUpdate, key, data, true, out, outLen);
}

std::uint32_t COS_EncryptFinal(CardHandle card, const KeyRef& key, Out out,
                               std::uint32_t& outLen) {
  return CipherData(card, cmd::kEncryptFinal, key, {}, false, out, outLen);
}

std::uint32_t COS_DecryptInit(CardHandle card, const KeyRef& key, const BlockParam& param) {
  return CipherInit(card, cmd::kDecryptInit, key, param);
}

std::uint32_t COS_Decrypt(CardHandle card, const KeyRef& key, Data data, Out out,
                          std::uint32_t& outLen) {
  return CipherData(card, cmd::kDecrypt, key, data, true, out, outLen);
}

std::uint32_t COS_DecryptUpdate(CardHandle card, const KeyRef& key, Data data, Out out,
                                std::uint32_t& outLen) {
  return CipherData(card, cmd::kDecryptUpdate, key, data, false, out, outLen);
}

std::uint32_t COS_DecryptFinal(CardHandle card, const KeyRef& key, Out out,
                               std::uint32_t& outLen) {
  return CipherData(card, cmd::kDecryptFinal, key, {}, false, out, outLen);
}

}  // namespace pemberx
