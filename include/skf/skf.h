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

/* ---- exports: devices -------------------------------------------------- */
SKF_API ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
SKF_API ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev);
SKF_API ULONG SKF_DisConnectDev(DEVHANDLE hDev);
SKF_API ULONG SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                           ULONG* pulDataLen);
SKF_API ULONG SKF_CloseHandle(HANDLE hHandle);

/* ---- exports: PINs ----------------------------------------------------- */

/* ---- exports: applications and files ----------------------------------- */

/* ---- exports: containers and certificates ------------------------------ */

#ifdef __cplusplus
}
#endif
#endif
