// Making and importing RSA key pairs: in a container, or for the host.
#include "rsa_ops.h"

#include "card_refs.h"
#include "cos/command_set.h"
#include "cos/commands.h"
#include "cos/status_words.h"
#include "key_records.h"
#include "kiv_log.h"
#include "rsa_support.h"
#include "skf/skf_results.h"
#include "wiped_buffer.h"

#include <algorithm>
#include <array>
#include <span>

namespace {

using pemberx::CommandFailure;
using pemberx::StatusTable;
namespace cmd = pemberx::cmd;
namespace records = pemberx::records;
namespace rsa = pemberx::rsa;

// The answer of an in-container generation: modulus (bits/8), exponent (4).
using PublicAnswer = std::array<std::uint8_t, 256 + 4>;

// The public key of a pair just made in the container, into `blob`.
template <typename Generate>
std::uint32_t GenerateIntoRecord(const pemberx::CommandDescriptor& command, std::uint32_t bits,
                                 Generate&& generate, records::RsaPublicKeyBlobExOut blob) {
  // The answer has room for a 256-byte modulus plus the 4-byte exponent. `bits` must therefore not
  // ask for more than 2048, or the length check below can never pass.
  PublicAnswer answer{};
  std::uint32_t answerLen = 0;
  // The generator gets the whole 260-byte span and reports how much it filled. A nonzero status
  // word is mapped through the common table, and `blob` is left unwritten.
  if (const std::uint32_t sw = generate(std::span(answer), answerLen); sw != 0) {
    return CommandFailure(command, StatusTable::common, sw);
  }
  // Only an exact length is accepted: 1024 bits needs 128 + 4 = 132 bytes, and 2048 bits needs 256
  // + 4 = 260. A short or long answer is refused before `blob` is touched, so the caller's record
  // changes only on success.
  if (answerLen != bits / 8 + 4) return rsa::AnswerLengthError(command.logLine, answerLen);
  // Only the bytes the card sent are passed on: the modulus, then the exponent.
  records::FillRsaPublicKeyEx(blob, bits, std::span(answer).first(answerLen));
  return SAR_OK;
}

}  // namespace

std::uint32_t Kiv_GenRSAKeyPair(KivContainer& container, std::uint32_t ulBitsLen,
                                std::uint8_t* pBlob) {
  // This runs before the argument checks, so it takes effect even when the call is refused or the
  // card fails.
  container.ForgetKeyBits();
  KIV_LOG_DEBUG("Kiv_GenRSAKeyPair begin.", 0);
  if (pBlob == nullptr) return rsa::NullArgument("Kiv_GenRSAKeyPair", "pBlob");
  if (std::uint32_t rv = rsa::CheckBitsArgument("Kiv_GenRSAKeyPair", ulBitsLen); rv != SAR_OK) {
    return rv;
  }
  // Built zero-filled, then handed out behind its AlgID.
  std::array<std::uint8_t, records::kRsaPublicKeyBlobExSize> ex{};
  // Generation fills the local `ex`, not `pBlob`. The caller's buffer is written only after the
  // card's answer passed its length check. `ex` starts zeroed, so any bytes `FillRsaPublicKeyEx`
  // leaves alone stay zero.
  const std::uint32_t rv = GenerateIntoRecord(
      cmd::kGenRSAKeyPair, ulBitsLen,
      [&](pemberx::Out out, std::uint32_t& outLen) {
        return pemberx::COS_GenRSAKeyPair(container.pDev->hCard, pemberx::Ref4Of(container),
                                          ulBitsLen, out, outLen);
      },
      ex);
  if (rv != SAR_OK) return rv;
  // `pBlob` must hold `kRsaPublicKeyBlobSize` bytes: the AlgID followed by the whole Ex record. No
  // caller length is checked here.
  const std::span<std::uint8_t, records::kRsaPublicKeyBlobSize> blob(pBlob,
                                                                     records::kRsaPublicKeyBlobSize);
  // The AlgID goes in low byte first: byte i takes bits 8i to 8i+7 of `kSgdRsa`, for
  // `kRsaBlobAlgIdSize` bytes.
  for (std::size_t i = 0; i < records::kRsaBlobAlgIdSize; ++i) {
    blob[i] = static_cast<std::uint8_t>(records::kSgdRsa >> (8 * i));
  }
  // The full Ex record is copied, whatever the bit length, so a 1024-bit key also carries the
  // record's unused zero bytes.
  std::copy(ex.begin(), ex.end(), blob.begin() + records::kRsaBlobAlgIdSize);
  KIV_LOG_DEBUG("Kiv_GenRSAKeyPair end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_GenRSAKeyPairEx(KivContainer& container, std::uint32_t ulBitsLen,
                                  std::uint32_t ulKeySpec, std::uint8_t* pBlob) {
  // As in `Kiv_GenRSAKeyPair`, this happens before any check and so applies to failing calls too.
  container.ForgetKeyBits();
  KIV_LOG_DEBUG("Kiv_GenRSAKeyPairEx begin.", 0);
  if (pBlob == nullptr) return rsa::NullArgument("Kiv_GenRSAKeyPairEx", "pBlob");
  if (std::uint32_t rv = rsa::CheckBitsArgument("Kiv_GenRSAKeyPairEx", ulBitsLen); rv != SAR_OK) {
    return rv;
  }
  // Unlike `Kiv_GenRSAKeyPair`, the Ex record is filled straight into `pBlob` with no AlgID in
  // front. It also passes `ulKeySpec` to the card to pick the slot. `GenerateIntoRecord` writes
  // nothing on failure, so `pBlob` is unchanged then.
  const std::uint32_t rv = GenerateIntoRecord(
      cmd::kGenRSAKeyPairEx, ulBitsLen,
      [&](pemberx::Out out, std::uint32_t& outLen) {
        return pemberx::COS_GenRSAKeyPairEx(container.pDev->hCard, ulKeySpec,
                                            pemberx::Ref4Of(container), ulBitsLen, out, outLen);
      },
      records::RsaPublicKeyBlobExOut(pBlob, records::kRsaPublicKeyBlobExSize));
  if (rv != SAR_OK) return rv;
  KIV_LOG_DEBUG("Kiv_GenRSAKeyPairEx end.", ulBitsLen);
  return SAR_OK;
}

// The pair is made on the device for the host, not in a container. No container state is touched,
// and the private key comes back to the caller.
std::uint32_t Kiv_GenExtRSAKey(KivDevice& device, std::uint32_t ulBitsLen, std::uint8_t* pBlob) {
  KIV_LOG_DEBUG("Kiv_GenExtRSAKey begin.", 0);
  if (pBlob == nullptr) return rsa::NullArgument("Kiv_GenExtRSAKey", "pBlob");
  if (std::uint32_t rv = rsa::CheckBitsArgument("Kiv_GenExtRSAKey", ulBitsLen); rv != SAR_OK) {
    return rv;
  }
  // The answer holds the private key: wiped when it goes.
  pemberx::WipedBuffer answer(records::RsaKeyPairAnswerSize(2048));
  std::uint32_t answerLen = 0;
  // The buffer is sized for a 2048-bit pair whatever `ulBitsLen` asks for. A 1024-bit answer uses
  // only part of it.
  if (const std::uint32_t sw = pemberx::COS_GenExtRSAKey(
          device.hCard, ulBitsLen, std::span(answer.data(), answer.size()), answerLen);
      sw != 0) {
    // Failures of this command are mapped with the `genRandom` table, not the common one used by
    // the container operations.
    return CommandFailure(cmd::kGenExtRSAKey, StatusTable::genRandom, sw);
  }
  // The answer must be exactly the pair size for the requested bit length. An answer of the other
  // handled size is refused, and `pBlob` is left unwritten.
  if (answerLen != records::RsaKeyPairAnswerSize(ulBitsLen)) {
    return rsa::AnswerLengthError(cmd::kGenExtRSAKey.logLine, answerLen);
  }
  // `pBlob` must hold `kRsaPrivateKeyBlobExSize` bytes. The private key is copied into it, and the
  // local answer is wiped when `answer` goes out of scope on return.
  records::FillRsaPrivateKeyEx(
      records::RsaPrivateKeyBlobExOut(pBlob, records::kRsaPrivateKeyBlobExSize), ulBitsLen,
      std::span<const std::uint8_t>(answer.data(), answerLen));
  KIV_LOG_DEBUG("Kiv_GenExtRSAKey end.", ulBitsLen);
  return SAR_OK;
}

std::uint32_t Kiv_ImportRSAKeyPair(KivContainer& container, std::uint32_t ulSymAlgId,
                                   const std::uint8_t* pbWrappedKey,
                                   std::uint32_t ulWrappedKeyLen,
                                   const std::uint8_t* pbEncryptedData,
                                   std::uint32_t ulEncryptedDataLen) {
  container.ForgetKeyBits();
  KIV_LOG_DEBUG("Kiv_ImportRSAKeyPair begin.", 0);
  if (pbWrappedKey == nullptr) return rsa::NullArgument("Kiv_ImportRSAKeyPair", "pbWrappedKey");
  if (pbEncryptedData == nullptr) {
    return rsa::NullArgument("Kiv_ImportRSAKeyPair", "pbEncryptedData");
  }
  // The sum is taken in 64 bits so it cannot wrap. In 32 bits, 0xFFFFFFFF + 2 would become 1 and
  // pass the limit.
  const std::uint64_t total = std::uint64_t{ulWrappedKeyLen} + ulEncryptedDataLen;
  if (total > pemberx::kMaxRsaImportInput) return rsa::InputTooLong("Kiv_ImportRSAKeyPair", total);
  KIV_LOG_DEBUG("Kiv_ImportRSAKeyPair wrapped key length", ulWrappedKeyLen);
  KIV_LOG_DEBUG("Kiv_ImportRSAKeyPair encrypted data length", ulEncryptedDataLen);
  // Both inputs go to the card as they are, in one command, and `ulSymAlgId` is passed on
  // unchecked.
  if (const std::uint32_t sw = pemberx::COS_ImportRSAKeyPair(
          container.pDev->hCard, pemberx::Ref4Of(container), ulSymAlgId,
          {pbWrappedKey, ulWrappedKeyLen}, {pbEncryptedData, ulEncryptedDataLen});
      sw != 0) {
    return CommandFailure(cmd::kImportRSAKeyPair, StatusTable::common, sw);
  }
  KIV_LOG_DEBUG("Kiv_ImportRSAKeyPair end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_ImportRSAKeyPairEx(KivContainer& container, std::uint32_t ulKeySpec,
                                     std::span<const std::uint8_t, 1160> priKey) {
  container.ForgetKeyBits();
  KIV_LOG_DEBUG("Kiv_ImportRSAKeyPairEx begin.", 0);
  // `priKey` is a fixed 1160 bytes. Its first 4 bytes give the BitLen, which must be a handled RSA
  // length before anything is sent.
  const std::uint32_t bitLen = records::RsaBitLenOf(priKey.first<4>());
  if (!records::IsRsaBitLen(bitLen)) return rsa::KeyInfoTypeError("Kiv_ImportRSAKeyPairEx", bitLen);
  if (const std::uint32_t sw = pemberx::COS_ImportRSAKeyPairEx(
          container.pDev->hCard, ulKeySpec, pemberx::Ref4Of(container), priKey);
      sw != 0) {
    // On a refused import the status word goes through the common table. The container's state has
    // already been reset at the top.
    return CommandFailure(cmd::kImportRSAKeyPairEx, StatusTable::common, sw);
  }
  KIV_LOG_DEBUG("Kiv_ImportRSAKeyPairEx end.", bitLen);
  return SAR_OK;
}
