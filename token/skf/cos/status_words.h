// Status words to SKF results: one table per operation that has its own,
// the common table for every other.
#pragma once

#include <cstdint>

namespace pemberx {

// Which mapping an operation uses (see status_words.cpp for the rows).
enum class StatusTable {
  common,
  genRandom,         // Kiv_GenRandom, Kiv_GenExtRSAKey, Kiv_EnumApplication, PIN challenge step
  getDevInfo,
  setLabel,          // Kiv_SetLabel, Kiv_Transmit
  devAuth,
  changeDevAuthKey,
  verifyPin,
  changePin,         // Kiv_ChangePIN, Kiv_UnblockPIN
  getPinInfo,
  clearSecureState,
  createApplication,
  openApplication,
  deleteApplication,
  createFile,
  fileAccess,        // Kiv_DeleteFile, Kiv_WriteFile, Kiv_GetFileInfo
  readFile,
  enumeration,       // Kiv_EnumFiles, Kiv_EnumContainer
  openContainer,     // Kiv_OpenContainer, Kiv_GetContainerInfo, open step of Kiv_CreateContainer
  deleteContainer,
  createContainer,   // create step of Kiv_CreateContainer
  closeContainer,
  sealData,          // Kiv_ReadSealData, Kiv_WriteSealData, Kiv_ExtECCDecrypt
  allCardStatus,     // container-information step of Kiv_RSAPriDecrypt
};

// The SKF result for a failed command's status word (any value but 9000;
// 0xFFFF and 0xFFFFFFFF, a failed exchange, give SAR_CARD_STATUS_ERR).
std::uint32_t MapStatusWord(StatusTable table, std::uint32_t statusWord);

struct CommandDescriptor;

// The one failure path of an operation's card command: writes the ERROR
// line "COS_<Name>." with the status word, then maps it with `table`.
std::uint32_t CommandFailure(const CommandDescriptor& command, StatusTable table,
                             std::uint32_t statusWord);

// 63C0..63CF: the retry-counter status of the PIN and device-auth commands.
constexpr bool IsRetryStatus(std::uint32_t sw) { return (sw & ~0x0Fu) == 0x63C0u; }
constexpr std::uint32_t RetriesLeft(std::uint32_t sw) { return sw & 0x0Fu; }

}  // namespace pemberx
