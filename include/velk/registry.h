/* The registry stand-in: keys and values as the suite uses them, kept in
 * SQLite databases under the system root so that every process sees one
 * consistent registry with atomic updates.
 *   HKLM: $VELK_ROOT/registry/machine.db (writable only by root)
 *   HKCU: one hive per Linux user
 *   HKCR: the machine hive's classes key, overlaid by the user's classes
 * Functions return Win32 error codes (VELK_ERROR_SUCCESS = 0, ...), as the
 * Reg* functions do. Names and string values are UTF-8. */
#ifndef VELK_REGISTRY_H
#define VELK_REGISTRY_H

#include <stdint.h>

#include "velk/platform.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct velk_hkey* VELK_HKEY;
#define VELK_HKEY_CLASSES_ROOT ((VELK_HKEY)(uintptr_t)0x80000000u)
#define VELK_HKEY_CURRENT_USER ((VELK_HKEY)(uintptr_t)0x80000001u)
#define VELK_HKEY_LOCAL_MACHINE ((VELK_HKEY)(uintptr_t)0x80000002u)

/* Value types. */
enum {
  VELK_REG_NONE = 0,
  VELK_REG_SZ = 1,
  VELK_REG_EXPAND_SZ = 2,
  VELK_REG_BINARY = 3,
  VELK_REG_DWORD = 4,
  VELK_REG_MULTI_SZ = 7
};

/* Access rights; KEY_WOW64_32KEY (the 32-bit view) is accepted and ignored. */
enum {
  VELK_KEY_QUERY_VALUE = 0x0001,
  VELK_KEY_SET_VALUE = 0x0002,
  VELK_KEY_CREATE_SUB_KEY = 0x0004,
  VELK_KEY_ENUMERATE_SUB_KEYS = 0x0008,
  VELK_KEY_WOW64_32KEY = 0x0200,
  VELK_KEY_READ = 0x20019,
  VELK_KEY_WRITE = 0x20006,
  VELK_KEY_ALL_ACCESS = 0xF003F
};

/* Registry errors beyond those of platform.h. */
enum { VELK_ERROR_MORE_DATA = 234, VELK_ERROR_NO_MORE_ITEMS = 259 };

VELK_API int32_t velk_reg_create_key(VELK_HKEY parent, const char* subkey, uint32_t access,
                                     VELK_HKEY* result);
VELK_API int32_t velk_reg_open_key(VELK_HKEY parent, const char* subkey, uint32_t access,
                                   VELK_HKEY* result);
VELK_API int32_t velk_reg_close_key(VELK_HKEY key);
/* A NULL data asks for the size; a too small buffer gives
 * VELK_ERROR_MORE_DATA with *size set to what is needed. String sizes count
 * the terminating NUL (two for a multi-string). */
VELK_API int32_t velk_reg_query_value(VELK_HKEY key, const char* name, uint32_t* type,
                                      uint8_t* data, uint32_t* size);
VELK_API int32_t velk_reg_set_value(VELK_HKEY key, const char* name, uint32_t type,
                                    const uint8_t* data, uint32_t size);
VELK_API int32_t velk_reg_delete_value(VELK_HKEY key, const char* name);
/* Deletes a key that has no subkeys, as RegDeleteKey does. */
VELK_API int32_t velk_reg_delete_key(VELK_HKEY parent, const char* subkey);
/* Deletes a key with all its subkeys and values (RegDeleteTree). */
VELK_API int32_t velk_reg_delete_tree(VELK_HKEY parent, const char* subkey);
VELK_API int32_t velk_reg_enum_key(VELK_HKEY key, uint32_t index, char* name, uint32_t* nameSize);
VELK_API int32_t velk_reg_enum_value(VELK_HKEY key, uint32_t index, char* name, uint32_t* nameSize,
                                     uint32_t* type, uint8_t* data, uint32_t* dataSize);

#ifdef __cplusplus
}
#endif
#endif
