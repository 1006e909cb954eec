// The SKF binding: Pemberx is loaded at run time by the path configured in
// the registry, and every SKF function Halvex calls is reached through one
// process-wide table. Every call goes through skfCall, which fails cleanly
// when the library or the export is missing.
#pragma once

#include "skf/skf.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

namespace halvex {

// The 91 SKF exports in the order of the table.
#define HALVEX_SKF_FUNCTIONS(X)                                                                   \
  X(SKF_WaitForDevEvent) X(SKF_CancelWaitForDevEvent) X(SKF_EnumDev) X(SKF_ConnectDev)            \
  X(SKF_DisConnectDev) X(SKF_GetDevState) X(SKF_SetLabel) X(SKF_GetDevInfo) X(SKF_LockDev)        \
  X(SKF_UnlockDev) X(SKF_Transmit) X(SKF_ChangeDevAuthKey) X(SKF_DevAuth) X(SKF_ChangePIN)        \
  X(SKF_GetPINInfo) X(SKF_VerifyPIN) X(SKF_UnblockPIN) X(SKF_ClearSecureState)                    \
  X(SKF_CreateApplication) X(SKF_EnumApplication) X(SKF_DeleteApplication)                        \
  X(SKF_OpenApplication) X(SKF_CloseApplication) X(SKF_CreateFile) X(SKF_DeleteFile)              \
  X(SKF_EnumFiles) X(SKF_GetFileInfo) X(SKF_ReadFile) X(SKF_WriteFile) X(SKF_CreateContainer)     \
  X(SKF_DeleteContainer) X(SKF_OpenContainer) X(SKF_CloseContainer) X(SKF_EnumContainer)          \
  X(SKF_GetContainerInfo) X(SKF_GetContainerType) X(SKF_ImportCertificate)                        \
  X(SKF_ExportCertificate) X(SKF_GenRandom) X(SKF_GenExtRSAKey) X(SKF_GenRSAKeyPair)              \
  X(SKF_ImportRSAKeyPair) X(SKF_RSASignData) X(SKF_RSAVerify) X(SKF_RSAExportSessionKey)          \
  X(SKF_ExtRSAPubKeyOperation) X(SKF_ExtRSAPriKeyOperation) X(SKF_GenECCKeyPair)                  \
  X(SKF_GenExtECCKey) X(SKF_ImportECCKeyPair) X(SKF_ECCSignData) X(SKF_ECCVerify)                 \
  X(SKF_ECCExportSessionKey) X(SKF_ExtECCEncrypt) X(SKF_ExtECCDecrypt) X(SKF_ExtECCSign)          \
  X(SKF_ExtECCVerify) X(SKF_GenerateAgreementDataWithECC)                                         \
  X(SKF_GenerateAgreementDataAndKeyWithECC) X(SKF_GenerateKeyWithECC) X(SKF_ExportPublicKey)      \
  X(SKF_ImportSessionKey) X(SKF_EncryptInit) X(SKF_Encrypt) X(SKF_EncryptUpdate)                  \
  X(SKF_EncryptFinal) X(SKF_DecryptInit) X(SKF_Decrypt) X(SKF_DecryptUpdate) X(SKF_DecryptFinal)  \
  X(SKF_DigestInit) X(SKF_Digest) X(SKF_DigestUpdate) X(SKF_DigestFinal) X(SKF_MacInit)           \
  X(SKF_Mac) X(SKF_MacUpdate) X(SKF_MacFinal) X(SKF_CloseHandle) X(SKF_SetSymmKey)                \
  X(SKF_GenRSAKeyPairEx) X(SKF_GenECCKeyPairEx) X(SKF_ImportRSAKeyPairEx)                         \
  X(SKF_ImportECCKeyPairEx) X(SKF_IntRSAPriKeyOperation) X(SKF_IntECCDecrypt)                     \
  X(SKF_WriteSealData) X(SKF_ReadSealData) X(SKF_ExportPublicKeyEx) X(SKF_RSAVerifyEx)            \
  X(SKF_RSAExportSessionKeyEx)

// One slot per SKF export, typed by Pemberx's own prototypes, followed by the
// library's module handle (non-null exactly while it is loaded).
struct SKF_FUNCTION_LIST {
#define HALVEX_SKF_SLOT(name) decltype(&::name) name = nullptr;
  HALVEX_SKF_FUNCTIONS(HALVEX_SKF_SLOT)
#undef HALVEX_SKF_SLOT
  std::atomic<void*> module{nullptr};
};

// The process-wide table, filled by CII_BindSKFFunctions.
SKF_FUNCTION_LIST& skfFunctionList();

// What a call answers when the library is not loaded or lacks the export.
inline constexpr ULONG kSkfUnbound = SAR_NOTSUPPORTYETERR;

// The configuration key and value naming the SKF library.
inline constexpr char kDeviceStackKey[] =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\VELK CSP v1.0 for TavikTV730";
inline constexpr char kSkfPathValue[] = "SKFPath";

// Reads "SKFPath" into `path` (NUL-terminated); 0 when read, -1 otherwise
// (no key, no value, or a value of 512 bytes or more).
int CII_ReadSKFPath(std::span<char, 512> path);

// Loads the SKF library and fills the table; does nothing while it is
// loaded. Silent: a missing path, library or export leaves slots empty.
void CII_BindSKFFunctions();

// Frees the library and clears the table (the detach handler).
void CII_FreeSKFLibrary();

// The one checked accessor: the slot's function when the library is loaded
// and exports it, else null.
template <typename Fn>
Fn* skfFunction(Fn* SKF_FUNCTION_LIST::*slot) {
  SKF_FUNCTION_LIST& list = skfFunctionList();
  if (list.module.load(std::memory_order_acquire) == nullptr) return nullptr;
  return list.*slot;
}

// How many SKF calls answered SAR_DEVICE_REMOVED (a token pulled, reset or
// replaced under its connection). The entry points look for the token
// behind it when the count moves during a call.
std::atomic<uint64_t>& deviceRemovals();

// How many SKF calls the card refused for want of a verified user PIN
// (SAR_USER_NOT_LOGGED_IN). A call that fails while the count moves ends
// its token's user login: the card no longer has it.
std::atomic<uint64_t>& loginRefusals();

// How many SKF calls of this process changed an application or its
// containers (created or deleted them, put keys or certificates in them).
// A search that finds the container list and the store unchanged rebuilds
// the container objects only when this count moved.
std::atomic<uint64_t>& containerChanges();

// The host-wide counter Pemberx adds to after each of those calls, made by
// any process (a CSP, the key manager, another Halvex): read with
// velk_shared_counter_read.
inline constexpr char kSkfChangesCounter[] = "PEMBERXCHANGES";

// Whether the slot's function changes an application or its containers.
template <typename T>
bool changesContainers(T SKF_FUNCTION_LIST::*slot) {
#define HALVEX_CHANGES(name)                                                     \
  if constexpr (std::is_same_v<T, decltype(SKF_FUNCTION_LIST::name)>) {         \
    if (slot == &SKF_FUNCTION_LIST::name) return true;                           \
  }
  HALVEX_CHANGES(SKF_CreateApplication)
  HALVEX_CHANGES(SKF_DeleteApplication)
  HALVEX_CHANGES(SKF_CreateContainer)
  HALVEX_CHANGES(SKF_DeleteContainer)
  HALVEX_CHANGES(SKF_GenRSAKeyPair)
  HALVEX_CHANGES(SKF_GenRSAKeyPairEx)
  HALVEX_CHANGES(SKF_GenECCKeyPair)
  HALVEX_CHANGES(SKF_GenECCKeyPairEx)
  HALVEX_CHANGES(SKF_ImportRSAKeyPair)
  HALVEX_CHANGES(SKF_ImportRSAKeyPairEx)
  HALVEX_CHANGES(SKF_ImportECCKeyPair)
  HALVEX_CHANGES(SKF_ImportECCKeyPairEx)
  HALVEX_CHANGES(SKF_ImportCertificate)
#undef HALVEX_CHANGES
  return false;
}

// Calls the slot's function, or answers kSkfUnbound without calling.
template <typename R, typename... P, typename... A>
ULONG skfCall(R (*SKF_FUNCTION_LIST::*slot)(P...), A&&... args) {
  auto* fn = skfFunction(slot);
  if (fn == nullptr) return kSkfUnbound;
  const ULONG rc = fn(std::forward<A>(args)...);
  if (rc == SAR_DEVICE_REMOVED) deviceRemovals().fetch_add(1);
  if (rc == SAR_USER_NOT_LOGGED_IN) loginRefusals().fetch_add(1);
  // Counted whatever the result: a failed call may have changed the card.
  if (changesContainers(slot)) containerChanges().fetch_add(1);
  return rc;
}

#define SKF_CALL(name, ...) ::halvex::skfCall(&::halvex::SKF_FUNCTION_LIST::name, __VA_ARGS__)

}  // namespace halvex
