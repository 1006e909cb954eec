/* The registry stand-in: keys and values as the suite uses them, kept in
 * SQLite databases under the system root so that every process sees one
 * consistent registry with atomic updates.
 *   HKLM: $VELK_ROOT/registry/machine.db (writable only by root)
 *   HKCU: one hive per Linux user, which only that user can write or read:
 *         in the system root when the root folder is the user's own, else
 *         in the user's data folder ($XDG_DATA_HOME or ~/.local/share)
 *         under velk/registry/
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
enum {
  VELK_ERROR_MORE_DATA = 234,
  VELK_ERROR_NO_MORE_ITEMS = 259,
  VELK_ERROR_BADDB = 1009,              /* a hive file is not a registry database */
  VELK_ERROR_REGISTRY_IO_FAILED = 1016, /* a hive file could not be read or written */
  VELK_ERROR_KEY_DELETED = 1018         /* the handle's key was deleted meanwhile */
};

/* Paths are '\\'-separated; key and value names compare without regard to
 * ASCII case and keep the case they were created with. The default value has
 * the empty (or NULL) name. */

/* Opens the key, creating it and any missing keys on its path. Under HKLM
 * only root may create or ask for write rights (VELK_ERROR_ACCESS_DENIED);
 * an existing key can still be opened for reading. */
VELK_API int32_t velk_reg_create_key(VELK_HKEY parent, const char* subkey, uint32_t access,
                                     VELK_HKEY* result);
/* VELK_ERROR_FILE_NOT_FOUND when the key does not exist. */
VELK_API int32_t velk_reg_open_key(VELK_HKEY parent, const char* subkey, uint32_t access,
                                   VELK_HKEY* result);
VELK_API int32_t velk_reg_close_key(VELK_HKEY key);
/* A NULL data asks for the size; a too small buffer gives
 * VELK_ERROR_MORE_DATA with *size set to what is needed. String sizes count
 * the terminating NUL (two for a multi-string): data is returned exactly as
 * it was set. */
VELK_API int32_t velk_reg_query_value(VELK_HKEY key, const char* name, uint32_t* type,
                                      uint8_t* data, uint32_t* size);
/* A VELK_REG_DWORD value must be 4 bytes, little-endian. */
VELK_API int32_t velk_reg_set_value(VELK_HKEY key, const char* name, uint32_t type,
                                    const uint8_t* data, uint32_t size);
VELK_API int32_t velk_reg_delete_value(VELK_HKEY key, const char* name);
/* Deletes a key that has no subkeys, as RegDeleteKey does
 * (VELK_ERROR_ACCESS_DENIED for a key with subkeys). */
VELK_API int32_t velk_reg_delete_key(VELK_HKEY parent, const char* subkey);
/* Deletes a key with all its subkeys and values (RegDeleteTree); with a
 * NULL or empty subkey, empties parent and keeps it. */
VELK_API int32_t velk_reg_delete_tree(VELK_HKEY parent, const char* subkey);
/* Enumeration by index in the order of the folded names, ending with
 * VELK_ERROR_NO_MORE_ITEMS. *nameSize is the buffer size in bytes; on
 * success it receives the name's length without the NUL, on
 * VELK_ERROR_MORE_DATA the size needed with it. enum_value returns type and
 * data as query_value does. */
VELK_API int32_t velk_reg_enum_key(VELK_HKEY key, uint32_t index, char* name, uint32_t* nameSize);
VELK_API int32_t velk_reg_enum_value(VELK_HKEY key, uint32_t index, char* name, uint32_t* nameSize,
                                     uint32_t* type, uint8_t* data, uint32_t* dataSize);

/* One write of velk_reg_write_all: the key below root, created when
 * missing, and with a name (NULL: the key only; "" the default value) a
 * value set in it as velk_reg_set_value sets it. */
typedef struct VELK_REG_WRITE {
  VELK_HKEY root; /* HKLM, HKCU or HKCR */
  const char* subkey;
  const char* name;
  uint32_t type;
  const uint8_t* data;
  uint32_t size;
} VELK_REG_WRITE;

/* All or nothing: every write is checked before any is made (the root, the
 * path's components, the value name's length, a DWORD's size, the right to
 * write the hive); then the writes of each hive are made in one
 * transaction. On a refusal nothing is written and *failedIndex (when not
 * NULL) names the write refused. Writes to both the machine and the user
 * hive commit the user hive's transaction just before the machine hive's. */
VELK_API int32_t velk_reg_write_all(const VELK_REG_WRITE* writes, uint32_t count,
                                    uint32_t* failedIndex);

#ifdef __cplusplus
}
#endif
#endif
