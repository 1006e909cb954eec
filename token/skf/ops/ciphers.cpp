// Encryption and decryption on the card with a session key: init, one-shot,
// update (one piece) and final. Every answer is staged and bounded before
// it reaches the caller's buffer, and the lengths reported are what the
// card gave.
#include "cipher_ops.h"

#include "caller_buffer.h"
#include "cos/command_set.h"
#include "cos/commands.h"
#include "cos/status_words.h"
#include "handle_records.h"
#include "kiv_log.h"
#include "skf/skf_results.h"

#include <optional>
#include <string>

namespace {

using pemberx::CommandDescriptor;
using pemberx::CommandFailure;
using pemberx::StatusTable;
namespace cmd = pemberx::cmd;

using CipherCommand = std::uint32_t (*)(pemberx::CardHandle, const pemberx::KeyRef&,
                                        pemberx::Data, pemberx::Out, std::uint32_t&);
using InitCommand = std::uint32_t (*)(pemberx::CardHandle, const pemberx::KeyRef&,
                                      const pemberx::BlockParam&);
using FinalCommand = std::uint32_t (*)(pemberx::CardHandle, const pemberx::KeyRef&, pemberx::Out,
                                       std::uint32_t&);

// What each operation writes to the log and sends.
struct Step {
  // Used as the prefix of every log line for the operation.
  std::string_view name;  // "Kiv_Encrypt"
  // Refers to a descriptor in cmd; each Step below is a namespace-scope constant, so the reference
  // stays valid.
  const CommandDescriptor& command;
};

std::uint32_t Init(const Step& step, InitCommand send, KivSessionKey& key,
                   pemberx::records::BlockCipherParamBytes param) {
  // The 44-byte record is read according to the key's algorithm. An empty result (an IV that is
  // too long) is refused before any command is sent.
  const std::optional<pemberx::BlockParam> block = pemberx::records::BlockParamOf(key.ulAlgID, param);
  if (!block) {
    KIV_LOG_ERROR(std::string(step.name) + ". IVLen", 0);
    return SAR_INDATALENERR;
  }
  if (const std::uint32_t sw = send(key.pDev->hCard, pemberx::KeyRefOf(key), *block); sw != 0) {
    return CommandFailure(step.command, StatusTable::common, sw);
  }
  return SAR_OK;
}

// Sends `data` and receives at most out.size() bytes.
std::uint32_t Transform(const Step& step, CipherCommand send, KivSessionKey& key,
                        std::span<const std::uint8_t> data, std::span<std::uint8_t> out,
                        std::uint32_t& outLen) {
  // Cleared first, so a refused or failed call reports no output.
  outLen = 0;
  // This is the only length check on the update path, because the update exports call Transform
  // directly.
  if (data.size() > pemberx::kMaxCipherDataLen) {
    KIV_LOG_ERROR(std::string(step.name) + ". data length", static_cast<std::uint32_t>(data.size()));
    return SAR_INDATALENERR;
  }
  // The size of out is the bound passed to the card command, and outLen receives what the card
  // gave.
  if (const std::uint32_t sw = send(key.pDev->hCard, pemberx::KeyRefOf(key), data, out, outLen);
      sw != 0) {
    return CommandFailure(step.command, StatusTable::common, sw);
  }
  return SAR_OK;
}

// A one-shot call on the caller's pointers; `growth` is what the answer may
// add to the input.
std::uint32_t OneShot(const Step& step, CipherCommand send, KivSessionKey& key,
                      const std::uint8_t* in, std::uint32_t inLen, std::uint8_t* out,
                      std::uint32_t* outLen, std::uint32_t growth) {
  // An input pointer may be NULL only together with a length of 0, whereas the output pointers are
  // always required.
  if ((in == nullptr && inLen != 0) || out == nullptr || outLen == nullptr) {
    KIV_LOG_ERROR(std::string(step.name) + ". NULL argument", 0);
    return SAR_INVALIDPARAMERR;
  }
  // Checking the length first keeps inLen + growth from overflowing: at most 4090 + 16 = 4106.
  if (inLen > pemberx::kMaxCipherDataLen) {
    KIV_LOG_ERROR(std::string(step.name) + ". data length", inLen);
    return SAR_INDATALENERR;
  }
  // For example, encrypting 100 bytes gives a bound of 116. A stated length of 116 or more lets
  // the card write straight into the caller's buffer; otherwise the answer is staged and handed
  // out only if it fits.
  return pemberx::ReceiveAndHandOut(
      inLen + growth, out, outLen, step.name,
      [&](std::span<std::uint8_t> room, std::uint32_t& got) {
        return Transform(step, send, key, {in, inLen}, room, got);
      });
}

std::uint32_t Final(const Step& step, FinalCommand send, KivSessionKey& key, std::uint8_t* out,
                    std::uint32_t* outLen) {
  if (out == nullptr || outLen == nullptr) {
    KIV_LOG_ERROR(std::string(step.name) + ". NULL argument", 0);
    return SAR_INVALIDPARAMERR;
  }
  // A final has no input, so its bound is fixed at 32 bytes whatever came before.
  return pemberx::ReceiveAndHandOut(
      pemberx::kMaxCipherFinalLen, out, outLen, step.name,
      [&](std::span<std::uint8_t> room, std::uint32_t& got) -> std::uint32_t {
        if (const std::uint32_t sw = send(key.pDev->hCard, pemberx::KeyRefOf(key), room, got);
            sw != 0) {
          return CommandFailure(step.command, StatusTable::common, sw);
        }
        return SAR_OK;
      });
}

// Brackets an operation with its "begin." and "end." lines.
template <typename Body>
std::uint32_t Logged(std::string_view name, Body&& body) {
  // The begin line is always logged, but the end line only on SAR_OK, so a failed call shows a
  // begin without an end.
  Kiv_Log(kivlog::kDebug, __FILE__, __LINE__, std::string(name) + " begin.", 0);
  const std::uint32_t rv = body();
  if (rv == SAR_OK) Kiv_Log(kivlog::kDebug, __FILE__, __LINE__, std::string(name) + " end.", 0);
  return rv;
}

// The steps pair each export's log name with the card command it sends.
const Step kEncryptInit{"Kiv_EncryptInit", cmd::kEncryptInit};
const Step kDecryptInit{"Kiv_DecryptInit", cmd::kDecryptInit};
const Step kEncrypt{"Kiv_Encrypt", cmd::kEncrypt};
const Step kDecrypt{"Kiv_Decrypt", cmd::kDecrypt};
const Step kEncryptUpdate{"Kiv_EncryptUpdate", cmd::kEncryptUpdate};
const Step kDecryptUpdate{"Kiv_DecryptUpdate", cmd::kDecryptUpdate};
const Step kEncryptFinal{"Kiv_EncryptFinal", cmd::kEncryptFinal};
const Step kDecryptFinal{"Kiv_DecryptFinal", cmd::kDecryptFinal};

}  // namespace

std::uint32_t Kiv_EncryptInit(KivSessionKey& key, pemberx::records::BlockCipherParamBytes param) {
  return Logged(kEncryptInit.name,
                [&] { return Init(kEncryptInit, &pemberx::COS_EncryptInit, key, param); });
}

std::uint32_t Kiv_DecryptInit(KivSessionKey& key, pemberx::records::BlockCipherParamBytes param) {
  return Logged(kDecryptInit.name,
                [&] { return Init(kDecryptInit, &pemberx::COS_DecryptInit, key, param); });
}

std::uint32_t Kiv_Encrypt(KivSessionKey& key, const std::uint8_t* pbData, std::uint32_t ulDataLen,
                          std::uint8_t* pbEncryptedData, std::uint32_t* pulEncryptedLen) {
  return Logged(kEncrypt.name, [&] {
    // Encryption may grow by up to 16 bytes of padding, so the output bound is the input length
    // plus 16.
    return OneShot(kEncrypt, &pemberx::COS_Encrypt, key, pbData, ulDataLen, pbEncryptedData,
                   pulEncryptedLen, pemberx::kMaxCipherGrowth);
  });
}

std::uint32_t Kiv_Decrypt(KivSessionKey& key, const std::uint8_t* pbEncryptedData,
                          std::uint32_t ulEncryptedLen, std::uint8_t* pbData,
                          std::uint32_t* pulDataLen) {
  return Logged(kDecrypt.name, [&] {
    // The growth is 0 because a one-shot decryption never returns more than its input.
    return OneShot(kDecrypt, &pemberx::COS_Decrypt, key, pbEncryptedData, ulEncryptedLen, pbData,
                   pulDataLen, 0);
  });
}

std::uint32_t Kiv_EncryptUpdate(KivSessionKey& key, std::span<const std::uint8_t> piece,
                                std::span<std::uint8_t> out, std::uint32_t& outLen) {
  return Logged(kEncryptUpdate.name, [&] {
    // No bound is added here: the size of the out span chosen by the calling export is the limit
    // passed to the card.
    return Transform(kEncryptUpdate, &pemberx::COS_EncryptUpdate, key, piece, out, outLen);
  });
}

std::uint32_t Kiv_DecryptUpdate(KivSessionKey& key, std::span<const std::uint8_t> piece,
                                std::span<std::uint8_t> out, std::uint32_t& outLen) {
  return Logged(kDecryptUpdate.name, [&] {
    return Transform(kDecryptUpdate, &pemberx::COS_DecryptUpdate, key, piece, out, outLen);
  });
}

std::uint32_t Kiv_EncryptFinal(KivSessionKey& key, std::uint8_t* pbEncryptedData,
                               std::uint32_t* pulEncryptedDataLen) {
  return Logged(kEncryptFinal.name, [&] {
    // The card holds what remains of the operation, and a final hands it out within 32 bytes.
    return Final(kEncryptFinal, &pemberx::COS_EncryptFinal, key, pbEncryptedData,
                 pulEncryptedDataLen);
  });
}

std::uint32_t Kiv_DecryptFinal(KivSessionKey& key, std::uint8_t* pbDecryptedData,
                               std::uint32_t* pulDecryptedDataLen) {
  return Logged(kDecryptFinal.name, [&] {
    return Final(kDecryptFinal, &pemberx::COS_DecryptFinal, key, pbDecryptedData,
                 pulDecryptedDataLen);
  });
}
