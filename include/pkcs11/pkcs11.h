/* The PKCS#11 (version 2) interface of Halvex, written from the standard's
 * published types and constants, with Halvex's vendor mechanisms and
 * attribute. Linux ABI: CK_ULONG is unsigned long (8 bytes on 64-bit
 * Linux), structures keep their natural alignment, so that standard
 * clients load the module unchanged. */
#ifndef VELK_PKCS11_H
#define VELK_PKCS11_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(HALVEX_BUILD)
/* When the build macro is set, every prototype from CK_FUNCTIONS gets default visibility, so the
   module exports it even when symbols are hidden by default; clients see an empty CK_API. */
#define CK_API __attribute__((visibility("default")))
#else
#define CK_API
#endif

/* ---- basic types ------------------------------------------------------- */
typedef unsigned char CK_BYTE;
/* All text types are single bytes, so the fixed-size text fields below hold bytes, not wide
   characters. */
typedef CK_BYTE CK_CHAR;
typedef CK_BYTE CK_UTF8CHAR;
/* One byte, which is why attribute templates give a CK_BBOOL value such as CKA_TOKEN a length of
   1. */
typedef CK_BYTE CK_BBOOL;
/* 8 bytes on 64-bit Linux but 4 on 32-bit builds; the size check at the end of the header rejects
   the 4-byte case. */
typedef unsigned long CK_ULONG;
typedef long CK_LONG;
/* A bit mask; the CKF_ values below are ORed into it. */
typedef CK_ULONG CK_FLAGS;

typedef CK_BYTE* CK_BYTE_PTR;
typedef CK_CHAR* CK_CHAR_PTR;
typedef CK_UTF8CHAR* CK_UTF8CHAR_PTR;
typedef CK_ULONG* CK_ULONG_PTR;
/* Carries attribute values, mechanism parameters and C_Initialize's argument, whose real type the
   receiver takes from the context of the call. */
typedef void* CK_VOID_PTR;
typedef CK_VOID_PTR* CK_VOID_PTR_PTR;

/* The values stored in a CK_BBOOL; as macros they have type int and narrow to one byte on
   assignment. */
#define CK_TRUE 1
#define CK_FALSE 0
#ifndef NULL_PTR
/* Defined only when no earlier header did. */
#define NULL_PTR 0
#endif

/* All bits set, 0xFFFFFFFFFFFFFFFF with an 8-byte CK_ULONG; used in CK_TOKEN_INFO for counts the
   token cannot report. */
#define CK_UNAVAILABLE_INFORMATION (~0UL)
/* Also 0, but in the maximum session counts it means no limit rather than none. */
#define CK_EFFECTIVELY_INFINITE 0UL
/* 0 names no session or object, which lets code such as the benchmarks use 0 to mark a failed
   creation. */
#define CK_INVALID_HANDLE 0UL

/* Every function returns one of the CKR_ values below, with 0 for success. */
typedef CK_ULONG CK_RV;
/* Slots, sessions, objects and the type codes are all plain CK_ULONGs, so the compiler does not
   stop a session handle from being passed where an object handle is wanted. */
typedef CK_ULONG CK_SLOT_ID;
typedef CK_SLOT_ID* CK_SLOT_ID_PTR;
typedef CK_ULONG CK_SESSION_HANDLE;
typedef CK_SESSION_HANDLE* CK_SESSION_HANDLE_PTR;
typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_OBJECT_HANDLE* CK_OBJECT_HANDLE_PTR;
typedef CK_ULONG CK_NOTIFICATION;
typedef CK_ULONG CK_USER_TYPE;
typedef CK_ULONG CK_STATE;
typedef CK_ULONG CK_OBJECT_CLASS;
typedef CK_OBJECT_CLASS* CK_OBJECT_CLASS_PTR;
typedef CK_ULONG CK_HW_FEATURE_TYPE;
typedef CK_ULONG CK_KEY_TYPE;
typedef CK_ULONG CK_CERTIFICATE_TYPE;
typedef CK_ULONG CK_ATTRIBUTE_TYPE;
typedef CK_ULONG CK_MECHANISM_TYPE;
typedef CK_MECHANISM_TYPE* CK_MECHANISM_TYPE_PTR;

/* Two bytes: a version 2.40 is major 2, minor 40. */
typedef struct CK_VERSION {
  CK_BYTE major;
  CK_BYTE minor;
} CK_VERSION;
typedef CK_VERSION* CK_VERSION_PTR;

/* Version (2 bytes), manufacturerID up to 34, padding to 40 for the 8-byte flags,
   libraryDescription from 48 to 80, libraryVersion to 82, then tail padding to 88. */
typedef struct CK_INFO {
  CK_VERSION cryptokiVersion;
  /* Fixed-width text fields are padded with blanks, not ended with a NUL. */
  CK_UTF8CHAR manufacturerID[32];
  CK_FLAGS flags;
  CK_UTF8CHAR libraryDescription[32];
  CK_VERSION libraryVersion;
} CK_INFO;
typedef CK_INFO* CK_INFO_PTR;

/* 64 + 32 bytes of text, flags at 96, the two versions from 104 to 108, padded to 112. */
typedef struct CK_SLOT_INFO {
  CK_UTF8CHAR slotDescription[64];
  CK_UTF8CHAR manufacturerID[32];
  /* Holds the CK_SLOT_INFO flags below, such as CKF_TOKEN_PRESENT. */
  CK_FLAGS flags;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
} CK_SLOT_INFO;
typedef CK_SLOT_INFO* CK_SLOT_INFO_PTR;

/* Four text fields fill 96 bytes, flags sit at 96, ten counters run from 104 to 184, two versions
   to 188 and utcTime to 204, padded to 208. */
typedef struct CK_TOKEN_INFO {
  CK_UTF8CHAR label[32];
  CK_UTF8CHAR manufacturerID[32];
  CK_UTF8CHAR model[16];
  CK_CHAR serialNumber[16];
  /* Holds the CK_TOKEN_INFO flags below. */
  CK_FLAGS flags;
  /* Counters may hold CK_UNAVAILABLE_INFORMATION; the two maximum session counts may also hold
     CK_EFFECTIVELY_INFINITE. */
  CK_ULONG ulMaxSessionCount;
  CK_ULONG ulSessionCount;
  CK_ULONG ulMaxRwSessionCount;
  CK_ULONG ulRwSessionCount;
  CK_ULONG ulMaxPinLen;
  CK_ULONG ulMinPinLen;
  CK_ULONG ulTotalPublicMemory;
  CK_ULONG ulFreePublicMemory;
  CK_ULONG ulTotalPrivateMemory;
  CK_ULONG ulFreePrivateMemory;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
  /* Sixteen characters, YYYYMMDDhhmmss and two zeros, meaningful only when CKF_CLOCK_ON_TOKEN is
     set. */
  CK_CHAR utcTime[16];
} CK_TOKEN_INFO;
typedef CK_TOKEN_INFO* CK_TOKEN_INFO_PTR;

/* Four CK_ULONGs, 32 bytes; state holds one of the CKS_ values. */
typedef struct CK_SESSION_INFO {
  CK_SLOT_ID slotID;
  CK_STATE state;
  CK_FLAGS flags;
  CK_ULONG ulDeviceError;
} CK_SESSION_INFO;
typedef CK_SESSION_INFO* CK_SESSION_INFO_PTR;

/* Eight bytes each for type, pointer and length, 24 in all. C_GetAttributeValue reads ulValueLen
   as the buffer size and writes back the value's length; a NULL pValue asks for the length only. */
typedef struct CK_ATTRIBUTE {
  CK_ATTRIBUTE_TYPE type;
  CK_VOID_PTR pValue;
  CK_ULONG ulValueLen;
} CK_ATTRIBUTE;
typedef CK_ATTRIBUTE* CK_ATTRIBUTE_PTR;

/* Eight characters with no terminators or padding. */
typedef struct CK_DATE {
  CK_CHAR year[4];
  CK_CHAR month[2];
  CK_CHAR day[2];
} CK_DATE;

/* pParameter and ulParameterLen are NULL and 0 for mechanisms that take no parameter; CBC modes
   take their IV here. */
typedef struct CK_MECHANISM {
  CK_MECHANISM_TYPE mechanism;
  CK_VOID_PTR pParameter;
  CK_ULONG ulParameterLen;
} CK_MECHANISM;
typedef CK_MECHANISM* CK_MECHANISM_PTR;

/* 24 bytes; whether the key sizes count bits or bytes depends on the mechanism. */
typedef struct CK_MECHANISM_INFO {
  CK_ULONG ulMinKeySize;
  CK_ULONG ulMaxKeySize;
  CK_FLAGS flags;
} CK_MECHANISM_INFO;
typedef CK_MECHANISM_INFO* CK_MECHANISM_INFO_PTR;

/* Passed to C_OpenSession together with pApplication, which comes back unchanged in every call of
   the callback; the benchmarks pass NULL for both. */
typedef CK_RV (*CK_NOTIFY)(CK_SESSION_HANDLE hSession, CK_NOTIFICATION event,
                           CK_VOID_PTR pApplication);
/* The application's locking callbacks, each returning a CKR_ value; a mutex is an opaque pointer
   made by CreateMutex and handed back to the others. */
typedef CK_RV (*CK_CREATEMUTEX)(CK_VOID_PTR_PTR ppMutex);
typedef CK_RV (*CK_DESTROYMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV (*CK_LOCKMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV (*CK_UNLOCKMUTEX)(CK_VOID_PTR pMutex);

/* Four function pointers, flags and pReserved, 48 bytes. Either all four callbacks are set or
   none, and pReserved must be NULL; passing NULL instead of this structure, as the benchmarks do,
   says the library will not be called from several threads at once. */
typedef struct CK_C_INITIALIZE_ARGS {
  CK_CREATEMUTEX CreateMutex;
  CK_DESTROYMUTEX DestroyMutex;
  CK_LOCKMUTEX LockMutex;
  CK_UNLOCKMUTEX UnlockMutex;
  CK_FLAGS flags;
  CK_VOID_PTR pReserved;
} CK_C_INITIALIZE_ARGS;
typedef CK_C_INITIALIZE_ARGS* CK_C_INITIALIZE_ARGS_PTR;

/* ---- flags ------------------------------------------------------------- */
/* CK_SLOT_INFO */
#define CKF_TOKEN_PRESENT 0x00000001UL
/* C_GetSlotList with CK_TRUE lists only the slots whose CKF_TOKEN_PRESENT is set. */
#define CKF_REMOVABLE_DEVICE 0x00000002UL
#define CKF_HW_SLOT 0x00000004UL
/* CK_TOKEN_INFO */
#define CKF_RNG 0x00000001UL
/* Token flags reuse the bit values of the slot flags (CKF_RNG and CKF_TOKEN_PRESENT are both 1),
   so a value is read only against the field it came from. */
#define CKF_WRITE_PROTECTED 0x00000002UL
#define CKF_LOGIN_REQUIRED 0x00000004UL
#define CKF_USER_PIN_INITIALIZED 0x00000008UL
#define CKF_RESTORE_KEY_NOT_NEEDED 0x00000020UL
#define CKF_CLOCK_ON_TOKEN 0x00000040UL
#define CKF_PROTECTED_AUTHENTICATION_PATH 0x00000100UL
#define CKF_DUAL_CRYPTO_OPERATIONS 0x00000200UL
#define CKF_TOKEN_INITIALIZED 0x00000400UL
#define CKF_SECONDARY_AUTHENTICATION 0x00000800UL
/* Set from the PIN retry counter: COUNT_LOW after a wrong PIN, FINAL_TRY when one attempt remains,
   LOCKED when none remain; the SO_ flags do the same for the security officer. */
#define CKF_USER_PIN_COUNT_LOW 0x00010000UL
#define CKF_USER_PIN_FINAL_TRY 0x00020000UL
#define CKF_USER_PIN_LOCKED 0x00040000UL
#define CKF_USER_PIN_TO_BE_CHANGED 0x00080000UL
#define CKF_SO_PIN_COUNT_LOW 0x00100000UL
#define CKF_SO_PIN_FINAL_TRY 0x00200000UL
#define CKF_SO_PIN_LOCKED 0x00400000UL
#define CKF_SO_PIN_TO_BE_CHANGED 0x00800000UL
/* CK_SESSION_INFO */
#define CKF_RW_SESSION 0x00000002UL
#define CKF_SERIAL_SESSION 0x00000004UL
/* CK_MECHANISM_INFO */
#define CKF_HW 0x00000001UL
/* Mechanism capabilities are ORed: a mechanism that encrypts and decrypts reports 0x300, and 0x301
   when done in hardware. */
#define CKF_ENCRYPT 0x00000100UL
#define CKF_DECRYPT 0x00000200UL
#define CKF_DIGEST 0x00000400UL
#define CKF_SIGN 0x00000800UL
#define CKF_SIGN_RECOVER 0x00001000UL
#define CKF_VERIFY 0x00002000UL
#define CKF_VERIFY_RECOVER 0x00004000UL
#define CKF_GENERATE 0x00008000UL
#define CKF_GENERATE_KEY_PAIR 0x00010000UL
#define CKF_WRAP 0x00020000UL
#define CKF_UNWRAP 0x00040000UL
#define CKF_DERIVE 0x00080000UL
/* EC flags describing the field types, parameter forms and point encodings an EC mechanism
   accepts. */
#define CKF_EC_F_P 0x00100000UL
#define CKF_EC_F_2M 0x00200000UL
#define CKF_EC_ECPARAMETERS 0x00400000UL
#define CKF_EC_NAMEDCURVE 0x00800000UL
#define CKF_EC_UNCOMPRESS 0x01000000UL
#define CKF_EC_COMPRESS 0x02000000UL
/* Bit 31 marks flags defined outside this set. */
#define CKF_EXTENSION 0x80000000UL
/* CK_C_INITIALIZE_ARGS */
#define CKF_LIBRARY_CANT_CREATE_OS_THREADS 0x00000001UL
/* With CKF_OS_LOCKING_OK the library may use the platform's own locks when no callbacks are given. */
#define CKF_OS_LOCKING_OK 0x00000002UL
/* C_WaitForSlotEvent */
#define CKF_DONT_BLOCK 1UL

/* ---- users, states, notifications -------------------------------------- */
#define CKU_SO 0UL
/* The userType values of C_Login. */
#define CKU_USER 1UL
/* Read-only or read-write, crossed with public or logged-in user, plus the security officer's
   read-write state; reported in CK_SESSION_INFO.state. */
#define CKS_RO_PUBLIC_SESSION 0UL
#define CKS_RO_USER_FUNCTIONS 1UL
#define CKS_RW_PUBLIC_SESSION 2UL
#define CKS_RW_USER_FUNCTIONS 3UL
#define CKS_RW_SO_FUNCTIONS 4UL
/* The one notification defined here for CK_NOTIFY. */
#define CKN_SURRENDER 0UL

/* ---- object classes, key and certificate types ------------------------- */
#define CKO_DATA 0x00000000UL
/* Values of CKA_CLASS; the benchmarks create CKO_DATA objects. */
#define CKO_CERTIFICATE 0x00000001UL
#define CKO_PUBLIC_KEY 0x00000002UL
#define CKO_PRIVATE_KEY 0x00000003UL
#define CKO_SECRET_KEY 0x00000004UL
#define CKO_HW_FEATURE 0x00000005UL
#define CKO_DOMAIN_PARAMETERS 0x00000006UL
#define CKO_MECHANISM 0x00000007UL
/* Values from bit 31 up belong to vendors, so none of them clashes with the standard classes below
   it. */
#define CKO_VENDOR_DEFINED 0x80000000UL

/* Values of CKA_KEY_TYPE. */
#define CKK_RSA 0x00000000UL
#define CKK_DSA 0x00000001UL
#define CKK_DH 0x00000002UL
#define CKK_EC 0x00000003UL
#define CKK_GENERIC_SECRET 0x00000010UL
#define CKK_RC2 0x00000011UL
#define CKK_RC4 0x00000012UL
#define CKK_DES 0x00000013UL
#define CKK_DES2 0x00000014UL
#define CKK_DES3 0x00000015UL
#define CKK_AES 0x0000001FUL
/* As with classes, vendor key types start at bit 31. */
#define CKK_VENDOR_DEFINED 0x80000000UL

/* Values of CKA_CERTIFICATE_TYPE. */
#define CKC_X_509 0x00000000UL
#define CKC_X_509_ATTR_CERT 0x00000001UL

/* ---- attributes --------------------------------------------------------- */
#define CKA_CLASS 0x00000000UL
/* Attribute types for CK_ATTRIBUTE.type; CKA_CLASS, CKA_TOKEN and CKA_LABEL are the three the
   benchmarks put in their templates. */
#define CKA_TOKEN 0x00000001UL
#define CKA_PRIVATE 0x00000002UL
#define CKA_LABEL 0x00000003UL
#define CKA_APPLICATION 0x00000010UL
/* The object's content: the stored bytes of a data object or the key of a secret key. */
#define CKA_VALUE 0x00000011UL
#define CKA_OBJECT_ID 0x00000012UL
#define CKA_CERTIFICATE_TYPE 0x00000080UL
#define CKA_ISSUER 0x00000081UL
#define CKA_SERIAL_NUMBER 0x00000082UL
#define CKA_AC_ISSUER 0x00000083UL
#define CKA_OWNER 0x00000084UL
#define CKA_ATTR_TYPES 0x00000085UL
#define CKA_TRUSTED 0x00000086UL
#define CKA_KEY_TYPE 0x00000100UL
#define CKA_SUBJECT 0x00000101UL
#define CKA_ID 0x00000102UL
/* CKA_SENSITIVE and, further down, CKA_EXTRACTABLE decide whether a key's secret parts may leave
   the token. */
#define CKA_SENSITIVE 0x00000103UL
#define CKA_ENCRYPT 0x00000104UL
#define CKA_DECRYPT 0x00000105UL
#define CKA_WRAP 0x00000106UL
#define CKA_UNWRAP 0x00000107UL
#define CKA_SIGN 0x00000108UL
#define CKA_SIGN_RECOVER 0x00000109UL
#define CKA_VERIFY 0x0000010AUL
#define CKA_VERIFY_RECOVER 0x0000010BUL
#define CKA_DERIVE 0x0000010CUL
#define CKA_START_DATE 0x00000110UL
#define CKA_END_DATE 0x00000111UL
#define CKA_MODULUS 0x00000120UL
#define CKA_MODULUS_BITS 0x00000121UL
#define CKA_PUBLIC_EXPONENT 0x00000122UL
#define CKA_PRIVATE_EXPONENT 0x00000123UL
#define CKA_PRIME_1 0x00000124UL
#define CKA_PRIME_2 0x00000125UL
#define CKA_EXPONENT_1 0x00000126UL
#define CKA_EXPONENT_2 0x00000127UL
#define CKA_COEFFICIENT 0x00000128UL
#define CKA_PRIME 0x00000130UL
#define CKA_SUBPRIME 0x00000131UL
#define CKA_BASE 0x00000132UL
#define CKA_VALUE_BITS 0x00000160UL
/* Key length in bytes for secret keys whose length can vary. */
#define CKA_VALUE_LEN 0x00000161UL
#define CKA_EXTRACTABLE 0x00000162UL
#define CKA_LOCAL 0x00000163UL
#define CKA_NEVER_EXTRACTABLE 0x00000164UL
#define CKA_ALWAYS_SENSITIVE 0x00000165UL
#define CKA_KEY_GEN_MECHANISM 0x00000166UL
#define CKA_MODIFIABLE 0x00000170UL
#define CKA_COPYABLE 0x00000171UL
#define CKA_DESTROYABLE 0x00000172UL
#define CKA_ECDSA_PARAMS 0x00000180UL
/* Same value as CKA_ECDSA_PARAMS; both names are kept so code using either compiles. */
#define CKA_EC_PARAMS 0x00000180UL
#define CKA_EC_POINT 0x00000181UL
#define CKA_SECONDARY_AUTH 0x00000200UL
#define CKA_AUTH_PIN_FLAGS 0x00000201UL
#define CKA_ALWAYS_AUTHENTICATE 0x00000202UL
#define CKA_HW_FEATURE_TYPE 0x00000300UL
/* Vendor attributes start at bit 31; the container-name attribute below is one of them. */
#define CKA_VENDOR_DEFINED 0x80000000UL
/* Halvex: the name of the token container that holds the key. */
#define VORN_SELF_NAME 0x80004000UL

/* ---- mechanisms --------------------------------------------------------- */
#define CKM_RSA_PKCS_KEY_PAIR_GEN 0x00000000UL
/* Mechanism types go in CK_MECHANISM.mechanism and come from C_GetMechanismList; CKM_RSA_PKCS is
   raw PKCS #1 v1.5, while the hash-named RSA variants hash their input first. */
#define CKM_RSA_PKCS 0x00000001UL
#define CKM_RSA_9796 0x00000002UL
#define CKM_RSA_X_509 0x00000003UL
#define CKM_MD2_RSA_PKCS 0x00000004UL
#define CKM_MD5_RSA_PKCS 0x00000005UL
#define CKM_SHA1_RSA_PKCS 0x00000006UL
#define CKM_DSA_KEY_PAIR_GEN 0x00000010UL
#define CKM_DSA 0x00000011UL
#define CKM_DSA_SHA1 0x00000012UL
#define CKM_DH_PKCS_KEY_PAIR_GEN 0x00000020UL
#define CKM_DH_PKCS_DERIVE 0x00000021UL
#define CKM_SHA256_RSA_PKCS 0x00000040UL
#define CKM_SHA384_RSA_PKCS 0x00000041UL
#define CKM_SHA512_RSA_PKCS 0x00000042UL
#define CKM_RC2_KEY_GEN 0x00000100UL
#define CKM_RC2_ECB 0x00000101UL
#define CKM_RC2_CBC 0x00000102UL
#define CKM_RC2_MAC 0x00000103UL
#define CKM_RC2_MAC_GENERAL 0x00000104UL
#define CKM_RC2_CBC_PAD 0x00000105UL
#define CKM_RC4_KEY_GEN 0x00000110UL
#define CKM_RC4 0x00000111UL
#define CKM_DES_KEY_GEN 0x00000120UL
#define CKM_DES_ECB 0x00000121UL
#define CKM_DES_CBC 0x00000122UL
#define CKM_DES_MAC 0x00000123UL
#define CKM_DES_MAC_GENERAL 0x00000124UL
#define CKM_DES_CBC_PAD 0x00000125UL
#define CKM_DES2_KEY_GEN 0x00000130UL
#define CKM_DES3_KEY_GEN 0x00000131UL
#define CKM_DES3_ECB 0x00000132UL
#define CKM_DES3_CBC 0x00000133UL
#define CKM_DES3_MAC 0x00000134UL
#define CKM_DES3_MAC_GENERAL 0x00000135UL
#define CKM_DES3_CBC_PAD 0x00000136UL
#define CKM_CDMF_KEY_GEN 0x00000140UL
#define CKM_CDMF_ECB 0x00000141UL
#define CKM_CDMF_CBC 0x00000142UL
#define CKM_CDMF_MAC 0x00000143UL
#define CKM_CDMF_MAC_GENERAL 0x00000144UL
#define CKM_CDMF_CBC_PAD 0x00000145UL
#define CKM_MD2 0x00000200UL
#define CKM_MD2_HMAC 0x00000201UL
#define CKM_MD2_HMAC_GENERAL 0x00000202UL
#define CKM_MD5 0x00000210UL
#define CKM_MD5_HMAC 0x00000211UL
#define CKM_MD5_HMAC_GENERAL 0x00000212UL
#define CKM_SHA_1 0x00000220UL
#define CKM_SHA_1_HMAC 0x00000221UL
#define CKM_SHA_1_HMAC_GENERAL 0x00000222UL
#define CKM_SHA256 0x00000250UL
#define CKM_SHA384 0x00000260UL
#define CKM_SHA512 0x00000270UL
#define CKM_CAST_KEY_GEN 0x00000300UL
#define CKM_CAST_ECB 0x00000301UL
#define CKM_CAST_CBC 0x00000302UL
#define CKM_CAST_MAC 0x00000303UL
#define CKM_CAST_MAC_GENERAL 0x00000304UL
#define CKM_CAST_CBC_PAD 0x00000305UL
#define CKM_CAST3_KEY_GEN 0x00000310UL
#define CKM_CAST3_ECB 0x00000311UL
#define CKM_CAST3_CBC 0x00000312UL
#define CKM_CAST3_MAC 0x00000313UL
#define CKM_CAST3_MAC_GENERAL 0x00000314UL
#define CKM_CAST3_CBC_PAD 0x00000315UL
#define CKM_CAST128_KEY_GEN 0x00000320UL
#define CKM_CAST128_ECB 0x00000321UL
#define CKM_CAST128_CBC 0x00000322UL
#define CKM_CAST128_MAC 0x00000323UL
#define CKM_CAST128_MAC_GENERAL 0x00000324UL
#define CKM_CAST128_CBC_PAD 0x00000325UL
#define CKM_RC5_KEY_GEN 0x00000330UL
#define CKM_RC5_ECB 0x00000331UL
#define CKM_RC5_CBC 0x00000332UL
#define CKM_RC5_MAC 0x00000333UL
#define CKM_RC5_MAC_GENERAL 0x00000334UL
#define CKM_RC5_CBC_PAD 0x00000335UL
#define CKM_IDEA_KEY_GEN 0x00000340UL
#define CKM_IDEA_ECB 0x00000341UL
#define CKM_IDEA_CBC 0x00000342UL
#define CKM_IDEA_MAC 0x00000343UL
#define CKM_IDEA_MAC_GENERAL 0x00000344UL
#define CKM_IDEA_CBC_PAD 0x00000345UL
#define CKM_GENERIC_SECRET_KEY_GEN 0x00000350UL
#define CKM_CONCATENATE_BASE_AND_KEY 0x00000360UL
#define CKM_CONCATENATE_BASE_AND_DATA 0x00000362UL
#define CKM_CONCATENATE_DATA_AND_BASE 0x00000363UL
#define CKM_XOR_BASE_AND_DATA 0x00000364UL
#define CKM_EXTRACT_KEY_FROM_KEY 0x00000365UL
#define CKM_SSL3_PRE_MASTER_KEY_GEN 0x00000370UL
#define CKM_SSL3_MASTER_KEY_DERIVE 0x00000371UL
#define CKM_SSL3_KEY_AND_MAC_DERIVE 0x00000372UL
#define CKM_SSL3_MD5_MAC 0x00000380UL
#define CKM_SSL3_SHA1_MAC 0x00000381UL
#define CKM_MD5_KEY_DERIVATION 0x00000390UL
#define CKM_MD2_KEY_DERIVATION 0x00000391UL
#define CKM_SHA1_KEY_DERIVATION 0x00000392UL
#define CKM_PBE_MD2_DES_CBC 0x000003A0UL
#define CKM_PBE_MD5_DES_CBC 0x000003A1UL
#define CKM_PBE_MD5_CAST_CBC 0x000003A2UL
#define CKM_PBE_MD5_CAST3_CBC 0x000003A3UL
#define CKM_PBE_MD5_CAST128_CBC 0x000003A4UL
#define CKM_PBE_SHA1_CAST128_CBC 0x000003A5UL
#define CKM_PBE_SHA1_RC4_128 0x000003A6UL
#define CKM_PBE_SHA1_RC4_40 0x000003A7UL
#define CKM_PBE_SHA1_DES3_EDE_CBC 0x000003A8UL
#define CKM_PBE_SHA1_DES2_EDE_CBC 0x000003A9UL
#define CKM_PBE_SHA1_RC2_128_CBC 0x000003AAUL
#define CKM_PBE_SHA1_RC2_40_CBC 0x000003ABUL
#define CKM_PBA_SHA1_WITH_SHA1_HMAC 0x000003C0UL
#define CKM_KEY_WRAP_LYNKS 0x00000400UL
#define CKM_KEY_WRAP_SET_OAEP 0x00000401UL
#define CKM_SKIPJACK_KEY_GEN 0x00001000UL
#define CKM_SKIPJACK_ECB64 0x00001001UL
#define CKM_SKIPJACK_CBC64 0x00001002UL
#define CKM_SKIPJACK_OFB64 0x00001003UL
#define CKM_SKIPJACK_CFB64 0x00001004UL
#define CKM_SKIPJACK_CFB32 0x00001005UL
#define CKM_SKIPJACK_CFB16 0x00001006UL
#define CKM_SKIPJACK_CFB8 0x00001007UL
#define CKM_SKIPJACK_WRAP 0x00001008UL
#define CKM_SKIPJACK_PRIVATE_WRAP 0x00001009UL
#define CKM_SKIPJACK_RELAYX 0x0000100AUL
#define CKM_KEA_KEY_PAIR_GEN 0x00001010UL
#define CKM_KEA_KEY_DERIVE 0x00001011UL
#define CKM_FORTEZZA_TIMESTAMP 0x00001020UL
#define CKM_BATON_KEY_GEN 0x00001030UL
#define CKM_BATON_ECB128 0x00001031UL
#define CKM_BATON_ECB96 0x00001032UL
#define CKM_BATON_CBC128 0x00001033UL
#define CKM_BATON_COUNTER 0x00001034UL
#define CKM_BATON_SHUFFLE 0x00001035UL
#define CKM_BATON_WRAP 0x00001036UL
/* The curve of the generated pair comes from CKA_EC_PARAMS in the public key template. */
#define CKM_EC_KEY_PAIR_GEN 0x00001040UL
#define CKM_ECDSA 0x00001041UL
#define CKM_ECDSA_SHA1 0x00001042UL
#define CKM_JUNIPER_KEY_GEN 0x00001060UL
#define CKM_JUNIPER_ECB128 0x00001061UL
#define CKM_JUNIPER_CBC128 0x00001062UL
#define CKM_JUNIPER_COUNTER 0x00001063UL
#define CKM_JUNIPER_SHUFFLE 0x00001064UL
#define CKM_JUNIPER_WRAP 0x00001065UL
#define CKM_FASTHASH 0x00001070UL
/* AES key generation; the CBC and CBC_PAD modes below take a 16-byte IV as parameter. */
#define CKM_AES_KEY_GEN 0x00001080UL
#define CKM_AES_ECB 0x00001081UL
#define CKM_AES_CBC 0x00001082UL
#define CKM_AES_MAC 0x00001083UL
#define CKM_AES_MAC_GENERAL 0x00001084UL
#define CKM_AES_CBC_PAD 0x00001085UL
/* Mechanisms at or above this bit are vendor-defined. */
#define CKM_VENDOR_DEFINED 0x80000000UL

/* Halvex's vendor mechanisms: SM1 and SM4 on the card, SM2 and SM3. */
#define CKM_SM1_ECB 0x80000101UL
/* The vendor mechanisms all have bit 31 set, so they sit at or above CKM_VENDOR_DEFINED and cannot
   collide with the standard values. */
#define CKM_SM1_CBC 0x80000102UL
/* KEY_GEN and CBC_PAD values differ from ECB and CBC in the top byte, 0x81 instead of 0x80. */
#define CKM_SM1_KEY_GEN 0x81000101UL
#define CKM_SM1_CBC_PAD 0x81000102UL
#define CKM_SM4_ECB 0x80000401UL
#define CKM_SM4_CBC 0x80000402UL
#define CKM_SM4_KEY_GEN 0x81000401UL
#define CKM_SM4_CBC_PAD 0x81000402UL
#define CKM_ECSM2 0x80100001UL
#define CKM_SM3_ECSM2 0x80100002UL
#define CKM_SHA256_ECSM2 0x80100003UL
#define CKM_ECSM2_DERIVE 0x80100004UL
#define CKM_SM3 0x80100005UL

/* ---- results ------------------------------------------------------------ */
#define CKR_OK 0x00000000UL
/* Any result other than CKR_OK is an error. */
#define CKR_CANCEL 0x00000001UL
#define CKR_HOST_MEMORY 0x00000002UL
#define CKR_SLOT_ID_INVALID 0x00000003UL
#define CKR_GENERAL_ERROR 0x00000005UL
#define CKR_FUNCTION_FAILED 0x00000006UL
#define CKR_ARGUMENTS_BAD 0x00000007UL
#define CKR_NO_EVENT 0x00000008UL
#define CKR_NEED_TO_CREATE_THREADS 0x00000009UL
#define CKR_CANT_LOCK 0x0000000AUL
#define CKR_ATTRIBUTE_READ_ONLY 0x00000010UL
#define CKR_ATTRIBUTE_SENSITIVE 0x00000011UL
#define CKR_ATTRIBUTE_TYPE_INVALID 0x00000012UL
#define CKR_ATTRIBUTE_VALUE_INVALID 0x00000013UL
#define CKR_DATA_INVALID 0x00000020UL
#define CKR_DATA_LEN_RANGE 0x00000021UL
#define CKR_DEVICE_ERROR 0x00000030UL
#define CKR_DEVICE_MEMORY 0x00000031UL
#define CKR_DEVICE_REMOVED 0x00000032UL
#define CKR_ENCRYPTED_DATA_INVALID 0x00000040UL
#define CKR_ENCRYPTED_DATA_LEN_RANGE 0x00000041UL
#define CKR_FUNCTION_CANCELED 0x00000050UL
#define CKR_FUNCTION_NOT_PARALLEL 0x00000051UL
#define CKR_FUNCTION_NOT_SUPPORTED 0x00000054UL
#define CKR_KEY_HANDLE_INVALID 0x00000060UL
#define CKR_KEY_SIZE_RANGE 0x00000062UL
#define CKR_KEY_TYPE_INCONSISTENT 0x00000063UL
#define CKR_KEY_NOT_NEEDED 0x00000064UL
#define CKR_KEY_CHANGED 0x00000065UL
#define CKR_KEY_NEEDED 0x00000066UL
#define CKR_KEY_INDIGESTIBLE 0x00000067UL
#define CKR_KEY_FUNCTION_NOT_PERMITTED 0x00000068UL
#define CKR_KEY_NOT_WRAPPABLE 0x00000069UL
#define CKR_KEY_UNEXTRACTABLE 0x0000006AUL
#define CKR_MECHANISM_INVALID 0x00000070UL
#define CKR_MECHANISM_PARAM_INVALID 0x00000071UL
/* Returned for a handle that names no object visible to the session, 0 included. */
#define CKR_OBJECT_HANDLE_INVALID 0x00000082UL
/* For example C_FindObjectsInit on a session whose earlier search was not closed with
   C_FindObjectsFinal. */
#define CKR_OPERATION_ACTIVE 0x00000090UL
/* For example C_FindObjects without a preceding C_FindObjectsInit. */
#define CKR_OPERATION_NOT_INITIALIZED 0x00000091UL
#define CKR_PIN_INCORRECT 0x000000A0UL
#define CKR_PIN_INVALID 0x000000A1UL
#define CKR_PIN_LEN_RANGE 0x000000A2UL
#define CKR_PIN_EXPIRED 0x000000A3UL
#define CKR_PIN_LOCKED 0x000000A4UL
#define CKR_SESSION_CLOSED 0x000000B0UL
#define CKR_SESSION_COUNT 0x000000B1UL
#define CKR_SESSION_HANDLE_INVALID 0x000000B3UL
#define CKR_SESSION_PARALLEL_NOT_SUPPORTED 0x000000B4UL
#define CKR_SESSION_READ_ONLY 0x000000B5UL
#define CKR_SESSION_EXISTS 0x000000B6UL
#define CKR_SESSION_READ_ONLY_EXISTS 0x000000B7UL
#define CKR_SESSION_READ_WRITE_SO_EXISTS 0x000000B8UL
#define CKR_SIGNATURE_INVALID 0x000000C0UL
#define CKR_SIGNATURE_LEN_RANGE 0x000000C1UL
#define CKR_TEMPLATE_INCOMPLETE 0x000000D0UL
#define CKR_TEMPLATE_INCONSISTENT 0x000000D1UL
/* Returned for a slot whose reader holds no token. */
#define CKR_TOKEN_NOT_PRESENT 0x000000E0UL
#define CKR_TOKEN_NOT_RECOGNIZED 0x000000E1UL
#define CKR_TOKEN_WRITE_PROTECTED 0x000000E2UL
#define CKR_UNWRAPPING_KEY_HANDLE_INVALID 0x000000F0UL
#define CKR_UNWRAPPING_KEY_SIZE_RANGE 0x000000F1UL
#define CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT 0x000000F2UL
#define CKR_USER_ALREADY_LOGGED_IN 0x00000100UL
#define CKR_USER_NOT_LOGGED_IN 0x00000101UL
#define CKR_USER_PIN_NOT_INITIALIZED 0x00000102UL
#define CKR_USER_TYPE_INVALID 0x00000103UL
#define CKR_USER_ANOTHER_ALREADY_LOGGED_IN 0x00000104UL
#define CKR_USER_TOO_MANY_TYPES 0x00000105UL
#define CKR_WRAPPED_KEY_INVALID 0x00000110UL
#define CKR_WRAPPED_KEY_LEN_RANGE 0x00000112UL
#define CKR_WRAPPING_KEY_HANDLE_INVALID 0x00000113UL
#define CKR_WRAPPING_KEY_SIZE_RANGE 0x00000114UL
#define CKR_WRAPPING_KEY_TYPE_INCONSISTENT 0x00000115UL
#define CKR_RANDOM_SEED_NOT_SUPPORTED 0x00000120UL
#define CKR_RANDOM_NO_RNG 0x00000121UL
#define CKR_DOMAIN_PARAMS_INVALID 0x00000130UL
#define CKR_CURVE_NOT_SUPPORTED 0x00000140UL
/* Returned when an output buffer is too small; the length argument then holds the size needed, and
   a NULL buffer asks for that size alone. */
#define CKR_BUFFER_TOO_SMALL 0x00000150UL
#define CKR_SAVED_STATE_INVALID 0x00000160UL
#define CKR_INFORMATION_SENSITIVE 0x00000170UL
#define CKR_STATE_UNSAVEABLE 0x00000180UL
/* C_Initialize on an initialised library returns CKR_CRYPTOKI_ALREADY_INITIALIZED and other calls
   before it return CKR_CRYPTOKI_NOT_INITIALIZED, which is why the initialisation benchmark
   finalises between its C_Initialize calls. */
#define CKR_CRYPTOKI_NOT_INITIALIZED 0x00000190UL
#define CKR_CRYPTOKI_ALREADY_INITIALIZED 0x00000191UL
#define CKR_MUTEX_BAD 0x000001A0UL
#define CKR_MUTEX_NOT_LOCKED 0x000001A1UL
#define CKR_FUNCTION_REJECTED 0x00000200UL
/* Vendor results start at bit 31, as vendor classes and mechanisms do. */
#define CKR_VENDOR_DEFINED 0x80000000UL

/* ---- functions ---------------------------------------------------------- */
struct CK_FUNCTION_LIST;
/* Declared ahead because C_GetFunctionList in the list below hands out a pointer to it. */
typedef struct CK_FUNCTION_LIST CK_FUNCTION_LIST;
typedef CK_FUNCTION_LIST* CK_FUNCTION_LIST_PTR;
typedef CK_FUNCTION_LIST_PTR* CK_FUNCTION_LIST_PTR_PTR;

/* X(name, parameter list): the 68 functions of the version 2 list, in its
 * order. */
#define CK_FUNCTIONS(X)                                                                            \
  X(C_Initialize, (CK_VOID_PTR pInitArgs))                                                         \
  X(C_Finalize, (CK_VOID_PTR pReserved))                                                           \
  X(C_GetInfo, (CK_INFO_PTR pInfo))                                                                \
  X(C_GetFunctionList, (CK_FUNCTION_LIST_PTR_PTR ppFunctionList))                                  \
  X(C_GetSlotList, (CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount))       \
  X(C_GetSlotInfo, (CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo))                                    \
  X(C_GetTokenInfo, (CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo))                                  \
  X(C_GetMechanismList,                                                                            \
    (CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount))              \
  X(C_GetMechanismInfo, (CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo))  \
  X(C_InitToken,                                                                                   \
    (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel))          \
  X(C_InitPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen))              \
  X(C_SetPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,             \
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen))                                        \
  X(C_OpenSession, (CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify, \
                    CK_SESSION_HANDLE_PTR phSession))                                              \
  X(C_CloseSession, (CK_SESSION_HANDLE hSession))                                                  \
  X(C_CloseAllSessions, (CK_SLOT_ID slotID))                                                       \
  X(C_GetSessionInfo, (CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo))                     \
  X(C_GetOperationState,                                                                           \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG_PTR pulOperationStateLen))  \
  X(C_SetOperationState,                                                                           \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen,        \
     CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey))                        \
  X(C_Login,                                                                                       \
    (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen))  \
  X(C_Logout, (CK_SESSION_HANDLE hSession))                                                        \
  X(C_CreateObject, (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,     \
                     CK_OBJECT_HANDLE_PTR phObject))                                               \
  X(C_CopyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,                           \
                   CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject)) \
  X(C_DestroyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject))                       \
  X(C_GetObjectSize,                                                                               \
    (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize))                  \
  X(C_GetAttributeValue, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,                    \
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount))                           \
  X(C_SetAttributeValue, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,                    \
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount))                           \
  X(C_FindObjectsInit,                                                                             \
    (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount))                    \
  X(C_FindObjects, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,                     \
                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount))                       \
  X(C_FindObjectsFinal, (CK_SESSION_HANDLE hSession))                                              \
  X(C_EncryptInit,                                                                                 \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))              \
  X(C_Encrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,                 \
                CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen))                     \
  X(C_EncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,           \
                      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen))               \
  X(C_EncryptFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,                   \
                     CK_ULONG_PTR pulLastEncryptedPartLen))                                        \
  X(C_DecryptInit,                                                                                 \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))              \
  X(C_Decrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,                            \
                CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen))          \
  X(C_DecryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,                      \
                      CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen))    \
  X(C_DecryptFinal,                                                                                \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen))              \
  X(C_DigestInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism))                       \
  X(C_Digest, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,                  \
               CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen))                                    \
  X(C_DigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))           \
  X(C_DigestKey, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey))                              \
  X(C_DigestFinal,                                                                                 \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen))                  \
  X(C_SignInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))  \
  X(C_Sign, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,                    \
             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen))                                \
  X(C_SignUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))             \
  X(C_SignFinal,                                                                                   \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen))            \
  X(C_SignRecoverInit,                                                                             \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))              \
  X(C_SignRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,             \
                    CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen))                         \
  X(C_VerifyInit,                                                                                  \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))              \
  X(C_Verify, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,                  \
               CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen))                                   \
  X(C_VerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen))           \
  X(C_VerifyFinal,                                                                                 \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen))                 \
  X(C_VerifyRecoverInit,                                                                           \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey))              \
  X(C_VerifyRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,                          \
                      CK_ULONG ulSignatureLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen))        \
  X(C_DigestEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,     \
                            CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen))         \
  X(C_DecryptDigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,                \
                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,                        \
                            CK_ULONG_PTR pulPartLen))                                              \
  X(C_SignEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,       \
                          CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen))           \
  X(C_DecryptVerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,                \
                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,                        \
                            CK_ULONG_PTR pulPartLen))                                              \
  X(C_GenerateKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                       \
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey))     \
  X(C_GenerateKeyPair,                                                                             \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                                      \
     CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,                      \
     CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,                    \
     CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey))                         \
  X(C_WrapKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                           \
                CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,     \
                CK_ULONG_PTR pulWrappedKeyLen))                                                    \
  X(C_UnwrapKey,                                                                                   \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,     \
     CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,                \
     CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey))                                       \
  X(C_DeriveKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                         \
                  CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,                           \
                  CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey))                          \
  X(C_SeedRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen))             \
  X(C_GenerateRandom,                                                                              \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen))                    \
  X(C_GetFunctionStatus, (CK_SESSION_HANDLE hSession))                                             \
  X(C_CancelFunction, (CK_SESSION_HANDLE hSession))                                                \
  X(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved))

/* Prototypes and pointer types CK_C_<name>. */
#define CK_DECLARE_PROTOTYPE(name, params) CK_API CK_RV name params;
/* Makes one pointer type per function, named CK_ plus the function name: C_GetSlotList gives
   CK_C_GetSlotList, the type the slot benchmark casts dlsym results to. */
#define CK_DECLARE_POINTER(name, params) typedef CK_RV(*CK_##name) params;
/* Expands to 68 prototypes such as CK_API CK_RV C_Finalize(CK_VOID_PTR pReserved); so every
   function can also be called directly. */
CK_FUNCTIONS(CK_DECLARE_PROTOTYPE)
CK_FUNCTIONS(CK_DECLARE_POINTER)

#define CK_DECLARE_MEMBER(name, params) CK_##name name;
struct CK_FUNCTION_LIST {
  /* The 2-byte version is padded to 8, then 68 pointers of 8 bytes follow: 8 + 544 = 552. */
  CK_VERSION version;
  /* Members follow CK_FUNCTIONS in order and clients reach them by position, so reordering, adding
     or removing an entry breaks every client built against the standard list. */
  CK_FUNCTIONS(CK_DECLARE_MEMBER)
};
#undef CK_DECLARE_MEMBER

#ifdef __cplusplus
}
/* static_assert in C++ and _Static_assert in C, so the checks below compile in both languages. */
#define CK_STATIC_ASSERT static_assert
#else
#define CK_STATIC_ASSERT _Static_assert
#endif

/* The Linux ABI sizes that every client of the module expects. */
CK_STATIC_ASSERT(sizeof(CK_ULONG) == 8, "CK_ULONG is 8 bytes");
/* Each check repeats the layout arithmetic given at its structure, so a change of type width or
   field order fails the build instead of the binary interface. */
CK_STATIC_ASSERT(sizeof(CK_INFO) == 88, "CK_INFO is 88 bytes");
/* With a 4-byte unsigned long this and the other structure checks fail along with the CK_ULONG
   check. */
CK_STATIC_ASSERT(sizeof(CK_SLOT_INFO) == 112, "CK_SLOT_INFO is 112 bytes");
CK_STATIC_ASSERT(sizeof(CK_TOKEN_INFO) == 208, "CK_TOKEN_INFO is 208 bytes");
/* One entry more or fewer in CK_FUNCTIONS moves this size by 8 bytes and fails here. */
CK_STATIC_ASSERT(sizeof(CK_FUNCTION_LIST) == 552, "CK_FUNCTION_LIST is 552 bytes");
/* Six members of 8 bytes each. */
CK_STATIC_ASSERT(sizeof(CK_C_INITIALIZE_ARGS) == 48, "CK_C_INITIALIZE_ARGS is 48 bytes");
/* Type, pointer and length, 8 bytes each. */
CK_STATIC_ASSERT(sizeof(CK_ATTRIBUTE) == 24, "CK_ATTRIBUTE is 24 bytes");
/* Three CK_ULONGs. */
CK_STATIC_ASSERT(sizeof(CK_MECHANISM_INFO) == 24, "CK_MECHANISM_INFO is 24 bytes");

#endif
