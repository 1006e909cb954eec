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

/* Results: 0 is success. Besides these, three raw values pass through:
 * 1 (device mutex not obtained in 5000 ms), 0xFFFFFFFF (a mutex wait or
 * release failed, or the reader could not be opened) and, from
 * SKF_DisConnectDev only, the low 16 bits of a PC/SC error. */
#define SAR_OK 0x00000000u
#define SAR_FAIL 0x0A000001u
#define SAR_UNKNOWNERR 0x0A000002u
#define SAR_NOTSUPPORTYETERR 0x0A000003u
#define SAR_FILEERR 0x0A000004u
#define SAR_INVALIDHANDLEERR 0x0A000005u
#define SAR_INVALIDPARAMERR 0x0A000006u
#define SAR_READFILEERR 0x0A000007u
#define SAR_WRITEFILEERR 0x0A000008u
#define SAR_NAMELENERR 0x0A000009u
#define SAR_KEYUSAGEERR 0x0A00000Au
#define SAR_MODULUSLENERR 0x0A00000Bu
#define SAR_NOTINITIALIZEERR 0x0A00000Cu
#define SAR_OBJERR 0x0A00000Du
#define SAR_MEMORYERR 0x0A00000Eu
#define SAR_TIMEOUTERR 0x0A00000Fu
#define SAR_INDATALENERR 0x0A000010u
#define SAR_INDATAERR 0x0A000011u
#define SAR_GENRANDERR 0x0A000012u
#define SAR_HASHOBJERR 0x0A000013u
#define SAR_HASHERR 0x0A000014u
#define SAR_GENRSAKEYERR 0x0A000015u
#define SAR_RSAMODULUSLENERR 0x0A000016u
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017u
#define SAR_RSAENCERR 0x0A000018u
#define SAR_RSADECERR 0x0A000019u
#define SAR_HASHNOTEQUALERR 0x0A00001Au
#define SAR_KEYNOTFOUNTERR 0x0A00001Bu
#define SAR_CERTNOTFOUNTERR 0x0A00001Cu
#define SAR_NOTEXPORTERR 0x0A00001Du
#define SAR_DECRYPTPADERR 0x0A00001Eu
#define SAR_MACLENERR 0x0A00001Fu
#define SAR_BUFFER_TOO_SMALL 0x0A000020u
#define SAR_KEYINFOTYPEERR 0x0A000021u
#define SAR_NOT_EVENTERR 0x0A000022u
#define SAR_DEVICE_REMOVED 0x0A000023u
#define SAR_PIN_INCORRECT 0x0A000024u
#define SAR_PIN_LOCKED 0x0A000025u
#define SAR_PIN_INVALID 0x0A000026u
#define SAR_PIN_LEN_RANGE 0x0A000027u
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028u
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029u
#define SAR_USER_TYPE_INVALID 0x0A00002Au
#define SAR_APPLICATION_NAME_INVALID 0x0A00002Bu
#define SAR_APPLICATION_EXISTS 0x0A00002Cu
#define SAR_USER_NOT_LOGGED_IN 0x0A00002Du
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002Eu
#define SAR_FILE_ALREADY_EXIST 0x0A00002Fu
#define SAR_NO_ROOM 0x0A000030u
#define SAR_FILE_NOT_EXIST 0x0A000031u
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032u
/* Pemberx's own codes. */
#define SAR_DELETE_APP_DENIED 0x0A000033u
#define SAR_READ_FILE_RANGE_ERR 0x0A000034u
#define SAR_SECURITY_STATE_ERR 0x0A000036u
#define SAR_DEV_AUTH_BLOCKED 0x0A000037u
#define SAR_COMMAND_NOT_ALLOWED 0x0A000038u
#define SAR_CONTAINER_ERR 0x0A000039u
#define SAR_CREATE_CONTAINER_ERR 0x0A000040u
#define SAR_ALG_NOT_SUPPORT 0x0A000044u
#define SAR_CARD_STATUS_ERR 0x0A000045u
#define SAR_CANCEL_WAIT_ERR 0x0A000049u

/* Raw results that are no SAR codes. */
#define SKF_RESULT_MUTEX_TIMEOUT 0x00000001u
#define SKF_RESULT_RAW_FAILURE 0xFFFFFFFFu

/* PIN types. */
#define ADMIN_TYPE 0
#define USER_TYPE 1

/* ---- exports: devices -------------------------------------------------- */
SKF_API ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
SKF_API ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev);
SKF_API ULONG SKF_DisConnectDev(DEVHANDLE hDev);
SKF_API ULONG SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                           ULONG* pulDataLen);
SKF_API ULONG SKF_CloseHandle(HANDLE hHandle);

#ifdef __cplusplus
}
#endif
#endif
