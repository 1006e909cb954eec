// The device operations behind the device exports.
#pragma once

#include "handles.h"

#include <cstddef>
#include <cstdint>

// The token readers as a multi-string into szNameList (when not NULL) and
// its size, every NUL counted, into *pulSize.
std::uint32_t Kiv_EnumDev(char* szNameList, std::uint32_t* pulSize);
// A new connection to the reader named szName, with its handle of the
// device mutex, handed out in *phDev.
std::uint32_t Kiv_ConnectDev(const char* szName, KivDevice** phDev);
// Closes the connection; the low 16 bits of a failed disconnect's error.
// The record itself is freed by the caller once the device mutex is left.
std::uint32_t Kiv_DisConnectDev(KivDevice& device);
// Sends the caller's command unchanged; the answer, status bytes at its
// end, goes into pbData (at most 16384 bytes) and its length without the
// status bytes into *pulDataLen whenever an answer arrived.
std::uint32_t Kiv_Transmit(KivDevice& device, const std::uint8_t* pbCommand,
                           std::uint32_t ulCommandLen, std::uint8_t* pbData,
                           std::uint32_t* pulDataLen);

// ---- presence and events (no device mutex) ---------------------------------

// *pulDevState = 1 when a listed token reader is named szDevName (the whole
// name), else 0.
std::uint32_t Kiv_GetDevState(const char* szDevName, std::uint32_t* pulDevState);
// Blocks until a token reader appears (*pulEvent 1) or disappears (2); its
// name goes into szDevName as a one-name multi-string (name, NUL, NUL).
// SAR_CANCEL_WAIT_ERR when Kiv_CancelWaitForDevEvent ended it, or when a
// cancel came while no wait ran (it is kept for the next wait).
std::uint32_t Kiv_WaitForDevEvent(char* szDevName, std::uint32_t* pulEvent);
// Ends every running wait of the process, or the next one when none runs.
std::uint32_t Kiv_CancelWaitForDevEvent();

// ---- device information, label, random --------------------------------------

namespace pemberx {
// The packed DEVINFO record of the interface.
inline constexpr std::size_t kDevInfoSize = 294;
inline constexpr std::size_t kDevInfoMaxEccBufferSizeOffset = 222;
inline constexpr std::size_t kDevInfoMaxBufferSizeOffset = 226;
inline constexpr std::uint32_t kMaxEccBufferSize = 2048;
inline constexpr std::uint32_t kMaxBufferSize = 4096;
inline constexpr std::size_t kMaxLabelLength = 32;
// The most random bytes one command answers (the transport's answer limit).
inline constexpr std::uint32_t kMaxRandomLen = 16382;
}  // namespace pemberx

// Fills the first 230 bytes of the 294-byte record: 222 bytes from the
// card's answer, then MaxECCBufferSize and MaxBufferSize; Reserved is left
// as it was.
std::uint32_t Kiv_GetDevInfo(KivDevice& device, std::uint8_t* pDevInfo);
// At most 32 characters.
std::uint32_t Kiv_SetLabel(KivDevice& device, const char* szLabel);
// At most 16382 bytes; more is SAR_INDATALENERR, nothing sent.
std::uint32_t Kiv_GenRandom(KivDevice& device, std::uint8_t* pbRandom, std::uint32_t ulRandomLen);

// ---- device authentication ----------------------------------------------------

namespace pemberx {
inline constexpr std::size_t kMaxDevAuthLength = 32;
inline constexpr std::size_t kProtectedDevKeyLength = 36;
}  // namespace pemberx

// The caller's cryptogram of the card's challenge, 1 to 32 bytes.
std::uint32_t Kiv_DevAuth(KivDevice& device, const std::uint8_t* pbAuthData, std::uint32_t ulLen);
// The new device key in the card's protected form, exactly 36 bytes:
// SM4-ECB under the old key of the PIN block of the new key (32), then the
// MAC under the old key over the command header and those 32 bytes, with
// the card's last 8-byte challenge as IV (4).
std::uint32_t Kiv_ChangeDevAuthKey(KivDevice& device, const std::uint8_t* pbKeyValue,
                                   std::uint32_t ulKeyLen);

// ---- the device lock ("Global\KIVLOCKDEVMUTEX") ---------------------------------

// The process's one handle of the lock-device mutex, opened (or created) on
// first use and kept for the life of the process; NULL when it can be
// neither opened nor created.
velk_mutex* Kiv_LockDevMutex();
// Waits for the lock-device mutex; 0, 1 (time-out) or 0xFFFFFFFF.
std::uint32_t Kiv_LockDev(std::uint32_t ulTimeOut);
// Releases the lock held by this thread; 0xFFFFFFFF when it holds none.
std::uint32_t Kiv_UnlockDev();
