/* The CryptoAPI provider interface (CSP interface, version 2) as this suite
 * offers it on Linux: the provider library (libgrisholt.so) exports the 25
 * CP... entry points, the engine (libdornfel.so) the same with the prefix
 * Kiv, and the dispatcher of the platform layer (velk/capi.h) loads a
 * registered provider and calls them. Written from the published constants
 * of the interface. Handles are pointer-sized; DWORD, BOOL and ALG_ID are
 * 32-bit as in skf.h. Failures are reported through the platform's
 * thread-local last error (velk_set_last_error), as SetLastError does. */
#ifndef CAPI_PROVIDER_H
#define CAPI_PROVIDER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* These widths are fixed with stdint types, so the structures below keep their sizes on 32- and
   64-bit builds, except the pointer-sized handles and the pointers in VTableProvStruc. */
typedef uint8_t BYTE;
typedef uint32_t DWORD;
/* The entry points return BOOL; FALSE means failure, with the reason left in the last error. */
typedef int32_t BOOL;
typedef char CHAR;
typedef char* LPSTR;
typedef const char* LPCSTR;
/* Wide texts are UTF-16 code units, as on Windows; the provider entry
 * points only receive NULL descriptions. */
typedef const uint16_t* LPCWSTR;
/* An ALG_ID packs a class in bits 13 to 15, a type in bits 9 to 12 and an index in the low 9 bits:
   CALG_AES_128, 0x660E, is class 3 (data encryption), type 3 (block) and index 0x0E. */
typedef uint32_t ALG_ID;
typedef uintptr_t HCRYPTPROV;
typedef uintptr_t HCRYPTKEY;
typedef uintptr_t HCRYPTHASH;
/* An HRESULT with the top bit set, which makes it negative, means failure; 0 means success. */
typedef int32_t HRESULT;

#ifndef TRUE
/* Guarded so that a TRUE or FALSE defined earlier by another header is kept. */
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* ---- the table CryptoAPI hands to CPAcquireContext -------------------- */
typedef BOOL (*CRYPT_VERIFY_IMAGE_A)(LPCSTR szImage, const BYTE* pbSigData);
/* Writes a window handle through the pointer; the handle is pointer-sized here. */
typedef void (*CRYPT_RETURN_HWND)(uintptr_t* phWnd);

/* Filled by the dispatcher and passed to CPAcquireContext, which can read the provider type, the
   provider name and the context bytes from it. */
typedef struct _VTableProvStruc {
  DWORD Version; /* 3 */
  CRYPT_VERIFY_IMAGE_A FuncVerifyImage;
  CRYPT_RETURN_HWND FuncReturnhWnd;
  DWORD dwProvType;
  /* pbContextInfo points at cbContextInfo bytes; the two are read together. */
  BYTE* pbContextInfo;
  DWORD cbContextInfo;
  LPSTR pszProvName;
} VTableProvStruc, *PVTableProvStruc;

/* ---- enumeration rows -------------------------------------------------- */
typedef struct _PROV_ENUMALGS {
  /* One row of PP_ENUMALGS output: the algorithm, its default key length in bits and its name,
     with dwNameLen counting the name's characters including the terminating NUL. */
  ALG_ID aiAlgid;
  DWORD dwBitLen;
  DWORD dwNameLen;
  CHAR szName[20];
} PROV_ENUMALGS;

/* One row of PP_ENUMALGS_EX output, which adds the minimum and maximum key lengths, a protocol bit
   mask and a long name of up to 40 characters. */
typedef struct _PROV_ENUMALGS_EX {
  ALG_ID aiAlgid;
  DWORD dwDefaultLen;
  DWORD dwMinLen;
  DWORD dwMaxLen;
  DWORD dwProtocols;
  DWORD dwNameLen;
  CHAR szName[20];
  DWORD dwLongNameLen;
  CHAR szLongName[40];
} PROV_ENUMALGS_EX;

#ifdef __cplusplus
/* static_assert in C++ and _Static_assert in C, so the checks below compile in both languages. */
#define CAPI_STATIC_ASSERT static_assert
#else
#define CAPI_STATIC_ASSERT _Static_assert
#endif
/* Three DWORDs and 20 name bytes, 12 + 20 = 32, with no padding since 20 is a multiple of 4. */
CAPI_STATIC_ASSERT(sizeof(PROV_ENUMALGS) == 32, "PROV_ENUMALGS is 32 bytes");
/* Five DWORDs and dwNameLen (24 bytes), szName (20), dwLongNameLen (4) and szLongName (40) add up
   to 88. */
CAPI_STATIC_ASSERT(sizeof(PROV_ENUMALGS_EX) == 88, "PROV_ENUMALGS_EX is 88 bytes");
/* Guards the field order as well as the size: 24 bytes of DWORDs, 20 of szName and 4 of
   dwLongNameLen put szLongName at 48. */
CAPI_STATIC_ASSERT(offsetof(PROV_ENUMALGS_EX, szLongName) == 48, "szLongName at 48");

/* ---- key blobs ----------------------------------------------------------- */
typedef struct _PUBLICKEYSTRUC {
  /* One byte each for blob type and version, two reserved bytes, then the key's algorithm; every
     key blob starts with this header. */
  BYTE bType;
  BYTE bVersion;
  uint16_t reserved;
  ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;
/* 1 + 1 + 2 + 4 bytes; the key material follows directly after these 8. */
CAPI_STATIC_ASSERT(sizeof(BLOBHEADER) == 8, "BLOBHEADER is 8 bytes");

/* Values for bType in a blob header and for dwBlobType in CPExportKey and CPImportKey. */
#define SIMPLEBLOB 0x1
#define PUBLICKEYBLOB 0x6
#define PRIVATEKEYBLOB 0x7
#define PLAINTEXTKEYBLOB 0x8
/* The value written into bVersion. */
#define CUR_BLOB_VERSION 2
/* Compared as a little-endian DWORD, so in the blob the four characters of its comment appear in
   reading order. */
#define RSA1_MAGIC 0x31415352u /* "RSA1" */
#define RSA2_MAGIC 0x32415352u /* "RSA2" */
#define ECC1_MAGIC 0x31434345u /* "ECC1": SM2 public key, 32-byte coordinates */

/* ---- algorithm identifiers --------------------------------------------- */
#define CALG_MD5 0x00008003u
/* Hash algorithms have class 4, so their values start with 0x80: CALG_SHA_256, 0x800C, is class 4
   with index 0x0C. */
#define CALG_SHA1 0x00008004u
#define CALG_SHA_256 0x0000800Cu
#define CALG_SHA_384 0x0000800Du
#define CALG_SHA_512 0x0000800Eu
#define CALG_SSL3_SHAMD5 0x00008008u
/* CALG_RSA_SIGN is class 1 (signature) and CALG_RSA_KEYX class 5 (key exchange), both with type 2
   and index 0, which gives 0x2400 and 0xA400. */
#define CALG_RSA_SIGN 0x00002400u
#define CALG_RSA_KEYX 0x0000A400u
#define CALG_DES 0x00006601u
#define CALG_RC2 0x00006602u
#define CALG_3DES 0x00006603u
#define CALG_3DES_112 0x00006609u
#define CALG_AES_128 0x0000660Eu
#define CALG_AES_192 0x0000660Fu
#define CALG_AES_256 0x00006610u
/* Type 4 (stream) instead of 3 (block): 0x6801 is class 3, type 4, index 1. */
#define CALG_RC4 0x00006801u
/* Vendor algorithms of this provider. */
#define CALG_SM2_SIGN 0x00002E00u
/* The vendor values follow the same layout, so a class test gives signature, key exchange, data
   encryption or hash for them as it does for the standard ones. */
#define CALG_SM2_KEYX 0x0000AE00u
#define CALG_SM1 0x00006621u
#define CALG_SM4 0x00006622u
#define CALG_SM3 0x00008013u

/* ---- provider types, key specs, flags ---------------------------------- */
#define PROV_RSA_FULL 1
/* The dwKeySpec values of CPGetUserKey and CPSignHash. */
#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2
/* Values returned for PP_IMPTYPE. */
#define CRYPT_IMPL_SOFTWARE 2
#define CRYPT_IMPL_MIXED 3

/* Flags of CPAcquireContext, combined by OR: CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET is 0x28.
   CRYPT_VERIFYCONTEXT uses only the top four bits, so it overlaps none of the others. */
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u
#define CRYPT_MACHINE_KEYSET 0x00000020u
#define CRYPT_SILENT 0x00000040u

/* dwFlags of CPGetProvParam for enumerations: CRYPT_FIRST restarts at the first item, CRYPT_NEXT
   continues, and the end is reported as ERROR_NO_MORE_ITEMS. */
#define CRYPT_FIRST 1
#define CRYPT_NEXT 2

/* Key flags of key generation, derivation and import, combined by OR. */
#define CRYPT_EXPORTABLE 0x00000001u
#define CRYPT_USER_PROTECTED 0x00000002u
#define CRYPT_CREATE_SALT 0x00000004u
#define CRYPT_NO_SALT 0x00000010u
/* Shares 1 with CRYPT_EXPORTABLE, as CRYPT_X931_FORMAT shares 4 with CRYPT_CREATE_SALT; these two
   are signature flags, so a flag's meaning follows from the entry point that receives it. */
#define CRYPT_NOHASHOID 0x00000001u
#define CRYPT_X931_FORMAT 0x00000004u

/* Encoding types are ORed: both together give 0x00010001. */
#define X509_ASN_ENCODING 0x00000001u
#define PKCS_7_ASN_ENCODING 0x00010000u

/* ---- provider parameters ----------------------------------------------- */
#define PP_ENUMALGS 1
/* dwParam values of CPGetProvParam and CPSetProvParam; the numbering has gaps, so they are not
   indexes. */
#define PP_ENUMCONTAINERS 2
#define PP_IMPTYPE 3
#define PP_NAME 4
#define PP_VERSION 5
#define PP_CONTAINER 6
#define PP_KEYSET_SEC_DESCR 8
#define PP_PROVTYPE 16
/* Like PP_ENUMALGS, returns one row per call, here a PROV_ENUMALGS_EX, stepped with CRYPT_FIRST
   and CRYPT_NEXT. */
#define PP_ENUMALGS_EX 22
#define PP_KEYSET_TYPE 27
/* PIN parameters, set through CPSetProvParam with the PIN text in pbData. */
#define PP_ADMIN_PIN 31
#define PP_KEYEXCHANGE_PIN 32
#define PP_SIGNATURE_PIN 33
#define PP_SIG_KEYSIZE_INC 34
#define PP_KEYX_KEYSIZE_INC 35
#define PP_UNIQUE_CONTAINER 36
#define PP_SGC_INFO 37
#define PP_USE_HARDWARE_RNG 38
#define PP_KEYSPEC 39

/* ---- key parameters ------------------------------------------------------ */
#define KP_IV 1
#define KP_SALT 2
#define KP_PADDING 3
#define KP_MODE 4
#define KP_MODE_BITS 5
#define KP_PERMISSIONS 6
#define KP_ALGID 7
#define KP_BLOCKLEN 8
#define KP_KEYLEN 9
#define KP_SALT_EX 10
#define KP_EFFECTIVE_KEYLEN 19
#define KP_CERTIFICATE 26
#define KP_PUB_EX_LEN 28
#define KP_PUB_EX_VAL 29

/* The value stored under KP_PADDING. */
#define PKCS5_PADDING 1
/* Values stored under KP_MODE; KP_MODE_BITS gives the feedback width for the OFB and CFB modes. */
#define CRYPT_MODE_CBC 1
#define CRYPT_MODE_ECB 2
#define CRYPT_MODE_OFB 3
#define CRYPT_MODE_CFB 4

/* ---- hash parameters ----------------------------------------------------- */
#define HP_ALGID 0x0001
/* HP_HASHVAL returns the digest and closes the hash to further data; HP_HASHSIZE returns its
   length as a DWORD. */
#define HP_HASHVAL 0x0002
#define HP_HASHSIZE 0x0004

/* ---- results ------------------------------------------------------------- */
#define ERROR_MORE_DATA 234u
/* ERROR_MORE_DATA means the buffer was too small and the length pointer now holds the size needed,
   so a caller can ask once with a NULL buffer and again with one of that size. */
#define ERROR_NO_MORE_ITEMS 259u

/* HRESULT-shaped codes with the top bit set and facility 9: NTE_BAD_KEY, 0x80090003, is failure,
   facility 9, code 3. As unsigned literals they compare directly with a DWORD last error. */
#define NTE_BAD_UID 0x80090001u
#define NTE_BAD_HASH 0x80090002u
#define NTE_BAD_KEY 0x80090003u
#define NTE_BAD_LEN 0x80090004u
#define NTE_BAD_DATA 0x80090005u
#define NTE_BAD_SIGNATURE 0x80090006u
#define NTE_BAD_VER 0x80090007u
#define NTE_BAD_ALGID 0x80090008u
#define NTE_BAD_FLAGS 0x80090009u
#define NTE_BAD_TYPE 0x8009000Au
#define NTE_BAD_KEY_STATE 0x8009000Bu
#define NTE_BAD_HASH_STATE 0x8009000Cu
#define NTE_NO_KEY 0x8009000Du
#define NTE_NO_MEMORY 0x8009000Eu
#define NTE_EXISTS 0x8009000Fu
#define NTE_PERM 0x80090010u
#define NTE_NOT_FOUND 0x80090011u
#define NTE_DOUBLE_ENCRYPT 0x80090012u
#define NTE_BAD_PROVIDER 0x80090013u
#define NTE_BAD_PROV_TYPE 0x80090014u
#define NTE_BAD_PUBLIC_KEY 0x80090015u
#define NTE_BAD_KEYSET 0x80090016u
#define NTE_PROV_TYPE_NOT_DEF 0x80090017u
#define NTE_PROV_TYPE_ENTRY_BAD 0x80090018u
#define NTE_KEYSET_NOT_DEF 0x80090019u
#define NTE_KEYSET_ENTRY_BAD 0x8009001Au
#define NTE_PROV_TYPE_NO_MATCH 0x8009001Bu
#define NTE_SIGNATURE_FILE_BAD 0x8009001Cu
#define NTE_PROVIDER_DLL_FAIL 0x8009001Du
#define NTE_PROV_DLL_NOT_FOUND 0x8009001Eu
#define NTE_BAD_KEYSET_PARAM 0x8009001Fu
#define NTE_FAIL 0x80090020u
#define NTE_SYS_ERR 0x80090021u

/* ---- the 25 entry points ------------------------------------------------ */
/* One list, expanded wherever the entry points are declared, bound or
 * forwarded: X(name, parameter list, argument list). */
#define CAPI_PROVIDER_ENTRIES(X)                                                              \
  X(AcquireContext, (HCRYPTPROV * phProv, LPCSTR szContainer, DWORD dwFlags,                 \
                     PVTableProvStruc pVTable),                                               \
    (phProv, szContainer, dwFlags, pVTable))                                                  \
  X(ReleaseContext, (HCRYPTPROV hProv, DWORD dwFlags), (hProv, dwFlags))                      \
  X(GenKey, (HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY * phKey),              \
    (hProv, Algid, dwFlags, phKey))                                                           \
  X(DeriveKey,                                                                                \
    (HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY * phKey), \
    (hProv, Algid, hBaseData, dwFlags, phKey))                                                \
  X(DestroyKey, (HCRYPTPROV hProv, HCRYPTKEY hKey), (hProv, hKey))                            \
  X(SetKeyParam,                                                                              \
    (HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags),     \
    (hProv, hKey, dwParam, pbData, dwFlags))                                                  \
  X(GetKeyParam,                                                                              \
    (HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE * pbData, DWORD * pcbDataLen,      \
     DWORD dwFlags),                                                                          \
    (hProv, hKey, dwParam, pbData, pcbDataLen, dwFlags))                                      \
  X(SetProvParam, (HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags),      \
    (hProv, dwParam, pbData, dwFlags))                                                        \
  X(GetProvParam,                                                                             \
    (HCRYPTPROV hProv, DWORD dwParam, BYTE * pbData, DWORD * pcbDataLen, DWORD dwFlags),      \
    (hProv, dwParam, pbData, pcbDataLen, dwFlags))                                            \
  X(SetHashParam,                                                                             \
    (HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags),   \
    (hProv, hHash, dwParam, pbData, dwFlags))                                                 \
  X(GetHashParam,                                                                             \
    (HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE * pbData, DWORD * pcbDataLen,    \
     DWORD dwFlags),                                                                          \
    (hProv, hHash, dwParam, pbData, pcbDataLen, dwFlags))                                     \
  X(ExportKey,                                                                                \
    (HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,    \
     BYTE * pbData, DWORD * pcbDataLen),                                                      \
    (hProv, hKey, hPubKey, dwBlobType, dwFlags, pbData, pcbDataLen))                          \
  X(ImportKey,                                                                                \
    (HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags, \
     HCRYPTKEY * phKey),                                                                      \
    (hProv, pbData, cbDataLen, hPubKey, dwFlags, phKey))                                      \
  X(Encrypt,                                                                                  \
    (HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,          \
     BYTE * pbData, DWORD * pcbDataLen, DWORD cbBufLen),                                      \
    (hProv, hKey, hHash, fFinal, dwFlags, pbData, pcbDataLen, cbBufLen))                      \
  X(Decrypt,                                                                                  \
    (HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,          \
     BYTE * pbData, DWORD * pcbDataLen),                                                      \
    (hProv, hKey, hHash, fFinal, dwFlags, pbData, pcbDataLen))                                \
  X(CreateHash,                                                                               \
    (HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH * phHash),     \
    (hProv, Algid, hKey, dwFlags, phHash))                                                    \
  X(HashData,                                                                                 \
    (HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags), \
    (hProv, hHash, pbData, cbDataLen, dwFlags))                                               \
  X(HashSessionKey, (HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags),     \
    (hProv, hHash, hKey, dwFlags))                                                            \
  X(SignHash,                                                                                 \
    (HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription,              \
     DWORD dwFlags, BYTE * pbSignature, DWORD * pcbSigLen),                                   \
    (hProv, hHash, dwKeySpec, szDescription, dwFlags, pbSignature, pcbSigLen))                \
  X(DestroyHash, (HCRYPTPROV hProv, HCRYPTHASH hHash), (hProv, hHash))                        \
  X(VerifySignature,                                                                          \
    (HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen,             \
     HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags),                                \
    (hProv, hHash, pbSignature, cbSigLen, hPubKey, szDescription, dwFlags))                   \
  X(GenRandom, (HCRYPTPROV hProv, DWORD cbLen, BYTE * pbBuffer), (hProv, cbLen, pbBuffer))   \
  X(GetUserKey, (HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY * phUserKey),                  \
    (hProv, dwKeySpec, phUserKey))                                                            \
  X(DuplicateHash,                                                                            \
    (HCRYPTPROV hUID, HCRYPTHASH hHash, DWORD * pdwReserved, DWORD dwFlags,                   \
     HCRYPTHASH * phHash),                                                                    \
    (hUID, hHash, pdwReserved, dwFlags, phHash))                                              \
  X(DuplicateKey,                                                                             \
    (HCRYPTPROV hUID, HCRYPTKEY hKey, DWORD * pdwReserved, DWORD dwFlags, HCRYPTKEY * phKey), \
    (hUID, hKey, pdwReserved, dwFlags, phKey))

/* Kept by hand: the list above has 25 X entries, and adding or removing one means changing this
   number too. */
#define CAPI_PROVIDER_ENTRY_COUNT 25

/* Visibility of the provider's own exports. */
#if defined(CAPI_PROVIDER_BUILD)
#define CAPI_PROVIDER_API __attribute__((visibility("default")))
#else
#define CAPI_PROVIDER_API
#endif

/* The provider library's exports: CPAcquireContext ... CPDuplicateKey. */
#define CAPI_DECLARE_CP(name, params, args) CAPI_PROVIDER_API BOOL CP##name params;
/* Each X entry becomes a prototype such as CAPI_PROVIDER_API BOOL CPGenKey(HCRYPTPROV hProv,
   ALG_ID Algid, DWORD dwFlags, HCRYPTKEY * phKey); the argument list is unused here. With
   CAPI_PROVIDER_BUILD defined they get default visibility and so stay exported even when symbols
   are hidden by default. */
CAPI_PROVIDER_ENTRIES(CAPI_DECLARE_CP)
#undef CAPI_DECLARE_CP

/* The provider library's self-registration. */
CAPI_PROVIDER_API HRESULT DllRegisterServer(void);
/* Both return HRESULTs, so a negative value reports failure. */
CAPI_PROVIDER_API HRESULT DllUnregisterServer(void);

/* Pointer types of the entry points, for binding by name:
 * PFN_CPAcquireContext ... PFN_CPDuplicateKey. */
#define CAPI_DECLARE_PFN(name, params, args) typedef BOOL(*PFN_CP##name) params;
/* Each entry becomes a type such as PFN_CPGenKey, a pointer to a BOOL function with that entry's
   parameters, to which a loader casts the address it looks up by name. */
CAPI_PROVIDER_ENTRIES(CAPI_DECLARE_PFN)
#undef CAPI_DECLARE_PFN

#ifdef __cplusplus
}
#endif
#endif
