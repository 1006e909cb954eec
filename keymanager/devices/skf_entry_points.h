// The SKF functions the key manager calls, bound by name from the device
// library at load time. The list is written once: the binding's entry-point
// record and the export check are both made from it.
#ifndef TESSMOOR_DEVICES_SKF_ENTRY_POINTS_H
#define TESSMOOR_DEVICES_SKF_ENTRY_POINTS_H

#include "skf/skf.h"

// X(name) for every bound name, in binding order.
#define TESSMOOR_SKF_ENTRY_POINTS(X) \
  X(SKF_WaitForDevEvent)             \
  X(SKF_CancelWaitForDevEvent)       \
  X(SKF_EnumDev)                     \
  X(SKF_ConnectDev)                  \
  X(SKF_DisConnectDev)               \
  X(SKF_GetDevState)                 \
  X(SKF_SetLabel)                    \
  X(SKF_GetDevInfo)                  \
  X(SKF_LockDev)                     \
  X(SKF_UnlockDev)                   \
  X(SKF_ChangeDevAuthKey)            \
  X(SKF_DevAuth)                     \
  X(SKF_CreateApplication)           \
  X(SKF_EnumApplication)             \
  X(SKF_DeleteApplication)           \
  X(SKF_OpenApplication)             \
  X(SKF_CloseApplication)            \
  X(SKF_CreateFile)                  \
  X(SKF_DeleteFile)                  \
  X(SKF_EnumFiles)                   \
  X(SKF_GetFileInfo)                 \
  X(SKF_ReadFile)                    \
  X(SKF_WriteFile)                   \
  X(SKF_GenRandom)                   \
  X(SKF_SetSymmKey)                  \
  X(SKF_EncryptInit)                 \
  X(SKF_Encrypt)                     \
  X(SKF_EncryptUpdate)               \
  X(SKF_EncryptFinal)                \
  X(SKF_DecryptInit)                 \
  X(SKF_Decrypt)                     \
  X(SKF_DecryptUpdate)               \
  X(SKF_DecryptFinal)                \
  X(SKF_ExtECCEncrypt)               \
  X(SKF_CloseHandle)                 \
  X(SKF_ChangePIN)                   \
  X(SKF_GetPINInfo)                  \
  X(SKF_VerifyPIN)                   \
  X(SKF_UnblockPIN)                  \
  X(SKF_ClearSecureState)            \
  X(SKF_CreateContainer)             \
  X(SKF_DeleteContainer)             \
  X(SKF_OpenContainer)               \
  X(SKF_CloseContainer)              \
  X(SKF_EnumContainer)               \
  X(SKF_GetContainerType)            \
  X(SKF_ImportCertificate)           \
  X(SKF_ExportCertificate)           \
  X(SKF_GenRSAKeyPair)               \
  X(SKF_ImportRSAKeyPair)            \
  X(SKF_RSASignData)                 \
  X(SKF_RSAVerify)                   \
  X(SKF_RSAExportSessionKey)         \
  X(SKF_GenECCKeyPair)               \
  X(SKF_ImportECCKeyPair)            \
  X(SKF_ECCSignData)                 \
  X(SKF_ECCVerify)                   \
  X(SKF_ECCExportSessionKey)         \
  X(SKF_ExportPublicKey)             \
  X(SKF_ImportSessionKey)            \
  X(SKF_DigestInit)                  \
  X(SKF_Digest)                      \
  X(SKF_DigestUpdate)                \
  X(SKF_DigestFinal)                 \
  X(SKF_MacInit)                     \
  X(SKF_Mac)                         \
  X(SKF_MacUpdate)                   \
  X(SKF_MacFinal)                    \
  X(SKF_Transmit)

namespace tessmoor {

// The names as text, in binding order.
inline constexpr const char* kSkfEntryPointNames[] = {
#define TESSMOOR_SKF_NAME(name) #name,
    TESSMOOR_SKF_ENTRY_POINTS(TESSMOOR_SKF_NAME)
#undef TESSMOOR_SKF_NAME
};

// Stands in for SKF_GetContainerType when a library lacks it; same prototype.
inline constexpr const char kSkfContainerTypeFallback[] = "SKF_GetConProperty";

// One entry point per name; null when the library does not export it.
struct SkfEntryPoints {
#define TESSMOOR_SKF_MEMBER(name) decltype(&::name) name = nullptr;
  TESSMOOR_SKF_ENTRY_POINTS(TESSMOOR_SKF_MEMBER)
#undef TESSMOOR_SKF_MEMBER
};

}  // namespace tessmoor

#endif
