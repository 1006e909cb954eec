/* The SKF interface of GM/T 0016 as this suite offers it (libpemberx.so).
 * Written from the standard's published types and constants; records keep
 * their documented sizes on 64-bit Linux (32-bit ULONG, packed records,
 * handles are pointers). */
#ifndef SKF_SKF_H
#define SKF_SKF_H

#include <stdint.h>

#if defined(PEMBERX_BUILD)
#define SKF_API __attribute__((visibility("default")))
#else
#define SKF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t BYTE;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef char CHAR;
typedef char* LPSTR;
typedef void* HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#include "skf/skf_results.h"

/* PIN types. */
#define ADMIN_TYPE 0
#define USER_TYPE 1

/* ---- devices: records and values ---------------------------------------- */
#include <stddef.h>

#pragma pack(push, 1)
typedef struct Struct_Version {
  BYTE major;
  BYTE minor;
} VERSION;

/* Device information, 1-byte packed: 294 bytes. 32-bit fields are
 * little-endian, texts NUL-padded. */
typedef struct Struct_DEVINFO {
  VERSION Version;
  CHAR Manufacturer[64];
  CHAR Issuer[64];
  CHAR Label[32];
  CHAR SerialNumber[32];
  VERSION HWVersion;
  VERSION FirmwareVersion;
  ULONG AlgSymCap;
  ULONG AlgAsymCap;
  ULONG AlgHashCap;
  ULONG DevAuthAlgId;
  ULONG TotalSpace;
  ULONG FreeSpace;
  ULONG MaxECCBufferSize;
  ULONG MaxBufferSize;
  BYTE Reserved[64];
} DEVINFO, *PDEVINFO;
#pragma pack(pop)

#ifdef __cplusplus
#define SKF_STATIC_ASSERT static_assert
#else
#define SKF_STATIC_ASSERT _Static_assert
#endif
SKF_STATIC_ASSERT(sizeof(DEVINFO) == 294, "DEVINFO is 294 bytes");
SKF_STATIC_ASSERT(offsetof(DEVINFO, Label) == 130, "DEVINFO.Label at 130");
SKF_STATIC_ASSERT(offsetof(DEVINFO, DevAuthAlgId) == 210, "DEVINFO.DevAuthAlgId at 210");
SKF_STATIC_ASSERT(offsetof(DEVINFO, MaxECCBufferSize) == 222, "DEVINFO.MaxECCBufferSize at 222");
SKF_STATIC_ASSERT(offsetof(DEVINFO, MaxBufferSize) == 226, "DEVINFO.MaxBufferSize at 226");
SKF_STATIC_ASSERT(offsetof(DEVINFO, Reserved) == 230, "DEVINFO.Reserved at 230");

/* Device states and events. */
#define DEV_ABSENT_STATE 0x00000000u
#define DEV_PRESENT_STATE 0x00000001u
#define DEV_EVENT_INSERTED 1u
#define DEV_EVENT_REMOVED 2u

/* ---- exports: devices -------------------------------------------------- */
SKF_API ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
SKF_API ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev);
SKF_API ULONG SKF_DisConnectDev(DEVHANDLE hDev);
SKF_API ULONG SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                           ULONG* pulDataLen);
SKF_API ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState);
SKF_API ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
SKF_API ULONG SKF_CancelWaitForDevEvent(void);
SKF_API ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
SKF_API ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
SKF_API ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
SKF_API ULONG SKF_UnlockDev(DEVHANDLE hDev);
SKF_API ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);
SKF_API ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen);
SKF_API ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);
SKF_API ULONG SKF_CloseHandle(HANDLE hHandle);

/* ---- exports: PINs ----------------------------------------------------- */
/* ulPINType: ADMIN_TYPE or USER_TYPE. The retry count is written only with
 * SAR_PIN_INCORRECT: the tries left. */
SKF_API ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                            ULONG* pulRetryCount);
SKF_API ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                            LPSTR szNewPin, ULONG* pulRetryCount);
SKF_API ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                             ULONG* pulRetryCount);
SKF_API ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                             ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
SKF_API ULONG SKF_ClearSecureState(HAPPLICATION hApplication);

/* ---- exports: applications and files ----------------------------------- */
/* Access rights of files and of creating files: a mask of accounts. */
#define SECURE_NEVER_ACCOUNT 0x00000000u
#define SECURE_ADM_ACCOUNT 0x00000001u
#define SECURE_USER_ACCOUNT 0x00000010u
#define SECURE_ANYONE_ACCOUNT 0x000000FFu

#pragma pack(push, 1)
typedef struct Struct_FILEATTRIBUTE {
  CHAR FileName[32];
  ULONG FileSize;
  ULONG ReadRights;
  ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;
#pragma pack(pop)
SKF_STATIC_ASSERT(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE is 44 bytes");

SKF_API ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                    DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                    DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                    HAPPLICATION* phApplication);
SKF_API ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
SKF_API ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
SKF_API ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication);
SKF_API ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                             ULONG ulReadRights, ULONG ulWriteRights);
SKF_API ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
SKF_API ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
SKF_API ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                              FILEATTRIBUTE* pFileInfo);
SKF_API ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                           ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen);
SKF_API ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                            BYTE* pbData, ULONG ulSize);


/* ---- exports: containers and certificates ------------------------------ */
SKF_API ULONG SKF_CloseApplication(HAPPLICATION hApplication);
SKF_API ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                  HCONTAINER* phContainer);
SKF_API ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
SKF_API ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                HCONTAINER* phContainer);
SKF_API ULONG SKF_CloseContainer(HCONTAINER hContainer);
SKF_API ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                ULONG* pulSize);
SKF_API ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);
/* The 11 bytes of the container information: type, then the bit lengths of
 * the two key pairs (bytes 3-4 and 7-8, big-endian). */
SKF_API ULONG SKF_GetContainerInfo(HCONTAINER hContainer, BYTE* pbInfo);
SKF_API ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                    ULONG ulCertLen);
SKF_API ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                    ULONG* pulCertLen);


/* ---- key and cipher records, algorithm identifiers --------------------- */

/* ---- exports: SM2 keys and agreement ----------------------------------- */

/* ---- exports: RSA keys ------------------------------------------------- */

/* ---- exports: session keys and ciphers --------------------------------- */

/* ---- exports: digests and MACs ----------------------------------------- */

/* ---- exports: seal data ------------------------------------------------ */

#ifdef __cplusplus
}
#endif
#endif
