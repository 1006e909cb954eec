// The session-key and cipher exports: each a frame over one Kiv_
// operation; the two updates cut the caller's data into the pieces the
// card takes and run them all under one hold of the device mutex.
#include "caller_buffer.h"
#include "cipher_ops.h"
#include "frame.h"

#include <algorithm>
#include <cstddef>
#include <span>

using pemberx::ExportNames;
using pemberx::FramedHandle;

namespace {
// Each triple gives the export's name, the name of its handle parameter and the name of the
// operation, in that order.
constexpr ExportNames kSetSymmKey{"SKF_SetSymmKey", "hDev", "Kiv_SetSymmKey"};
constexpr ExportNames kImportSessionKey{"SKF_ImportSessionKey", "hContainer", "Kiv_ImportSessionKey"};
constexpr ExportNames kEncryptInit{"SKF_EncryptInit", "hKey", "Kiv_EncryptInit"};
constexpr ExportNames kEncrypt{"SKF_Encrypt", "hKey", "Kiv_Encrypt"};
constexpr ExportNames kEncryptUpdate{"SKF_EncryptUpdate", "hKey", "Kiv_EncryptUpdate"};
constexpr ExportNames kEncryptFinal{"SKF_EncryptFinal", "hKey", "Kiv_EncryptFinal"};
constexpr ExportNames kDecryptInit{"SKF_DecryptInit", "hKey", "Kiv_DecryptInit"};
constexpr ExportNames kDecrypt{"SKF_Decrypt", "hKey", "Kiv_Decrypt"};
constexpr ExportNames kDecryptUpdate{"SKF_DecryptUpdate", "hKey", "Kiv_DecryptUpdate"};
constexpr ExportNames kDecryptFinal{"SKF_DecryptFinal", "hKey", "Kiv_DecryptFinal"};

// ParamBytes reads the struct as raw bytes, so any change in its size, padding included, stops the
// build here instead of shifting fields.
static_assert(sizeof(BLOCKCIPHERPARAM) == pemberx::records::kBlockCipherParamSize);

// Built from param's address and the record size. The struct is used as the bytes are, with no
// field-by-field conversion.
pemberx::records::BlockCipherParamBytes ParamBytes(const BLOCKCIPHERPARAM& param) {
  return pemberx::records::BlockCipherParamBytes(reinterpret_cast<const std::uint8_t*>(&param),
                                                 pemberx::records::kBlockCipherParamSize);
}

// The pointers of an update: input (NULL only when empty), output and its
// length.
ULONG CheckUpdateArguments(const ExportNames& names, const BYTE* in, ULONG inLen, const BYTE* out,
                           const ULONG* outLen) {
  // in may be NULL only when inLen is 0. out and outLen must both be given even when no output is
  // expected; the error line carries the value 0.
  if ((in == nullptr && inLen != 0) || out == nullptr || outLen == nullptr) {
    pemberx::LogExportLine(kivlog::kError, names, ". NULL argument", 0);
    return SAR_INVALIDPARAMERR;
  }
  return SAR_OK;
}

using UpdateStep = std::uint32_t (*)(KivSessionKey&, std::span<const std::uint8_t>,
                                      std::span<std::uint8_t>, std::uint32_t&);

// Sends `in` in pieces of `pieceLen` bytes (the last one shorter; one empty
// piece for no input), `beforePiece(index, pieces)` ahead of each, and
// gathers the answers, together within the input + 16. They are handed out
// as one output once every piece succeeded and only when it fits in the
// *outLen bytes the caller stated (SAR_BUFFER_TOO_SMALL otherwise).
template <typename BeforePiece>
ULONG UpdateInPieces(const ExportNames& names, KivSessionKey& key, UpdateStep step, const BYTE* in,
                     ULONG inLen, std::size_t pieceLen, BYTE* out, ULONG* outLen,
                     BeforePiece&& beforePiece) {
  // For example, pieceLen 16 and inLen 40 give (40 + 15) / 16 = 3 pieces of 16, 16 and 8. The
  // inLen == 0 branch also keeps a pieceLen of 0, which SKF_EncryptUpdate passes for empty input,
  // out of the division.
  const std::size_t bound = std::size_t{inLen} + pemberx::kMaxCipherGrowth;
  const std::size_t pieces = inLen == 0 ? 1 : (std::size_t{inLen} + pieceLen - 1) / pieceLen;
  // The bound is the room asked for; the lambda fills room and counts what it wrote in produced,
  // which ReceiveAndHandOut then uses for the output.
  return pemberx::ReceiveAndHandOut(
      static_cast<std::uint32_t>(bound), out, outLen, names.exportName,
      [&](std::span<std::uint8_t> room, std::uint32_t& produced) -> std::uint32_t {
        for (std::size_t index = 0; index < pieces; ++index) {
          const std::size_t at = index * pieceLen;
          // index is below pieces, so at never passes inLen and the subtraction cannot wrap; only
          // the last piece can come out shorter than pieceLen.
          const std::size_t len = std::min<std::size_t>(pieceLen, inLen - at);
          // Called ahead of every piece, the single empty one included.
          beforePiece(index, pieces);
          std::uint32_t got = 0;
          // An empty piece is an empty span, so no pointer arithmetic is done on an in that may be
          // NULL.
          const std::span<const std::uint8_t> piece =
              len == 0 ? std::span<const std::uint8_t>() : std::span(in + at, len);
          // Each step writes into the room left after what the earlier pieces produced; the first
          // failing piece ends the loop with its code, and no later piece is sent.
          if (ULONG rv = step(key, piece, room.subspan(produced), got); rv != SAR_OK) return rv;
          // got is reset to 0 for each piece, so a step that writes nothing adds nothing.
          produced += got;
        }
        return SAR_OK;
      });
}

// DEBUG dump of cipher text written by an export, once the mutex is left.
void DumpCipherText(const BYTE* data, ULONG length) {
  // A NULL output is not dumped; otherwise the span and its length both use the produced count.
  if (data == nullptr) return;
  Kiv_LogHex(kivlog::kDebug, __FILE__, __LINE__, "pbEncryptedData", {data, length}, length);
}
}  // namespace

extern "C" {

SKF_API ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
  return pemberx::HandleFrame<KivDevice>(kSetSymmKey, hDev, [&](KivDevice& device) {
    return Kiv_SetSymmKey(device, pbKey, ulAlgID, reinterpret_cast<KivSessionKey**>(phKey));
  });
}

SKF_API ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                                   ULONG ulWrapedLen, HANDLE* phKey) {
  return pemberx::HandleFrame<KivContainer>(kImportSessionKey, hContainer, [&](KivContainer& container) {
    return Kiv_ImportSessionKey(container, ulAlgId, pbWrapedData, ulWrapedLen,
                                reinterpret_cast<KivSessionKey**>(phKey));
  });
}

// The whole IV array is dumped by its declared size, whatever IVLen says; the parameters then go
// on to the operation as raw record bytes.
SKF_API ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  return pemberx::HandleFrame<KivSessionKey>(kEncryptInit, hKey, [&](KivSessionKey& key) {
    Kiv_LogHex(kivlog::kDebug, __FILE__, __LINE__, "encryptparam.IV", EncryptParam.IV,
               sizeof EncryptParam.IV);
    KIV_LOG_DEBUG("encryptparam.ivlen", EncryptParam.IVLen);
    KIV_LOG_DEBUG("encryptparam.PaddingType", EncryptParam.PaddingType);
    KIV_LOG_DEBUG("encryptparam.FeedBitLen", EncryptParam.FeedBitLen);
    return Kiv_EncryptInit(key, ParamBytes(EncryptParam));
  });
}

SKF_API ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                          ULONG* pulEncryptedLen) {
  return pemberx::HandleFrame<KivSessionKey>(kEncrypt, hKey, [&](KivSessionKey& key) {
    return Kiv_Encrypt(key, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
  });
}

SKF_API ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                ULONG* pulEncryptedLen) {
  // Kept outside the frame so the second lambda, run after the body, sees how much was produced;
  // it stays 0 on any failure, so the dump then covers no bytes.
  ULONG produced = 0;
  return pemberx::RunHandleFrame<pemberx::kMaskOf<KivSessionKey>>(
      kEncryptUpdate, hKey,
      [&](FramedHandle& framed) -> ULONG {
        // Checked inside the frame, so a bad pointer is reported only for a handle that passed the
        // frame.
        if (ULONG rv = CheckUpdateArguments(kEncryptUpdate, pbData, ulDataLen, pbEncryptedData,
                                            pulEncryptedLen);
            rv != SAR_OK) {
          return rv;
        }
        // Longer than one piece and not a multiple of it: piece by piece;
        // otherwise one command, which has a limit.
        const bool cut =
            ulDataLen > pemberx::kCipherPieceLen && ulDataLen % pemberx::kCipherPieceLen != 0;
        // For a piece length P, 2P + 1 bytes are cut into P, P and 1, while exactly 2P bytes go as
        // one command and must not exceed kMaxCipherDataLen. Input of at most P is never cut.
        if (!cut && ulDataLen > pemberx::kMaxCipherDataLen) {
          pemberx::LogExportLine(kivlog::kError, kEncryptUpdate, " ulDataLen", ulDataLen);
          return SAR_INDATALENERR;
        }
        // framed.record is cast to the session key the mask asks for. When nothing is cut,
        // pieceLen equals ulDataLen, which gives exactly one piece.
        const ULONG rv = UpdateInPieces(kEncryptUpdate, *static_cast<KivSessionKey*>(framed.record),
                              &Kiv_EncryptUpdate, pbData, ulDataLen,
                              cut ? pemberx::kCipherPieceLen : ulDataLen, pbEncryptedData,
                              pulEncryptedLen,
                              [&](std::size_t index, std::size_t) {
                                if (cut) {
                                  pemberx::LogExportLine(kivlog::kDebug, kEncryptUpdate, " piece",
                                                         static_cast<std::uint32_t>(index));
                                }
                              });
        // *pulEncryptedLen is read only after success, when the hand-out has set it to the bytes
        // written.
        if (rv == SAR_OK) produced = *pulEncryptedLen;
        return rv;
      },
      [&](FramedHandle&) { DumpCipherText(pbEncryptedData, produced); });
}

SKF_API ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
  ULONG produced = 0;
  return pemberx::RunHandleFrame<pemberx::kMaskOf<KivSessionKey>>(
      kEncryptFinal, hKey,
      [&](FramedHandle& framed) -> ULONG {
        // Same produced pattern as SKF_EncryptUpdate: only a successful final result is dumped
        // after the body.
        const ULONG rv = Kiv_EncryptFinal(*static_cast<KivSessionKey*>(framed.record),
                                          pbEncryptedData, pulEncryptedDataLen);
        if (rv == SAR_OK) produced = *pulEncryptedDataLen;
        return rv;
      },
      [&](FramedHandle&) { DumpCipherText(pbEncryptedData, produced); });
}

// Unlike SKF_EncryptInit, the parameters are not logged.
SKF_API ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  return pemberx::HandleFrame<KivSessionKey>(kDecryptInit, hKey, [&](KivSessionKey& key) {
    return Kiv_DecryptInit(key, ParamBytes(DecryptParam));
  });
}

SKF_API ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                          ULONG* pulDataLen) {
  return pemberx::HandleFrame<KivSessionKey>(kDecrypt, hKey, [&](KivSessionKey& key) {
    return Kiv_Decrypt(key, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
  });
}

// Decryption always cuts at kCipherPieceLen and has no kMaxCipherDataLen check; it runs in the
// plain frame, with no dump afterwards.
SKF_API ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                BYTE* pbData, ULONG* pulDataLen) {
  return pemberx::HandleFrame<KivSessionKey>(kDecryptUpdate, hKey, [&](KivSessionKey& key) -> ULONG {
    if (ULONG rv = CheckUpdateArguments(kDecryptUpdate, pbEncryptedData, ulEncryptedLen, pbData,
                                        pulDataLen);
        rv != SAR_OK) {
      return rv;
    }
    KIV_LOG_DEBUG("SKF_DecryptUpdate ulEncryptedLen", ulEncryptedLen);
    const ULONG rv = UpdateInPieces(
        kDecryptUpdate, key, &Kiv_DecryptUpdate, pbEncryptedData, ulEncryptedLen, pemberx::kCipherPieceLen, pbData,
        pulDataLen, [](std::size_t index, std::size_t pieces) {
          // The index is zero-based. With 3 pieces the log reads circle. 0, circle. 1, then count
          // 2 for the last piece; a single piece logs count 0.
          KIV_LOG_DEBUG(index + 1 < pieces ? "SKF_DecryptUpdate circle." : "SKF_DecryptUpdate count",
                        static_cast<std::uint32_t>(index));
        });
    // *pulDataLen is logged only on success, when the hand-out has set it.
    if (rv == SAR_OK) KIV_LOG_DEBUG("SKF_DecryptUpdate pulDataLen", *pulDataLen);
    return rv;
  });
}

SKF_API ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
  return pemberx::HandleFrame<KivSessionKey>(kDecryptFinal, hKey, [&](KivSessionKey& key) {
    return Kiv_DecryptFinal(key, pbDecryptedData, pulDecryptedDataLen);
  });
}

}  // extern "C"
