// Mechanism parameters of the ciphers and the SSL 3.0 derivations, in the
// native layouts of the Linux PKCS#11 ABI (natural alignment, CK_ULONG of
// 8 bytes); every parameter length is checked against them.
#pragma once

#include "pkcs11/pkcs11.h"

// CKM_RC2_ECB: the effective key bits.
typedef CK_ULONG CK_RC2_PARAMS;

typedef struct CK_RC2_CBC_PARAMS {
  CK_ULONG ulEffectiveBits;
  CK_BYTE iv[8];
} CK_RC2_CBC_PARAMS;

typedef struct CK_SSL3_RANDOM_DATA {
  CK_BYTE_PTR pClientRandom;
  CK_ULONG ulClientRandomLen;
  CK_BYTE_PTR pServerRandom;
  CK_ULONG ulServerRandomLen;
} CK_SSL3_RANDOM_DATA;

typedef struct CK_SSL3_MASTER_KEY_DERIVE_PARAMS {
  CK_SSL3_RANDOM_DATA RandomInfo;
  CK_VERSION_PTR pVersion;
} CK_SSL3_MASTER_KEY_DERIVE_PARAMS;

typedef struct CK_SSL3_KEY_MAT_OUT {
  CK_OBJECT_HANDLE hClientMacSecret;
  CK_OBJECT_HANDLE hServerMacSecret;
  CK_OBJECT_HANDLE hClientKey;
  CK_OBJECT_HANDLE hServerKey;
  CK_BYTE_PTR pIVClient;
  CK_BYTE_PTR pIVServer;
} CK_SSL3_KEY_MAT_OUT;

typedef struct CK_SSL3_KEY_MAT_PARAMS {
  CK_ULONG ulMacSizeInBits;
  CK_ULONG ulKeySizeInBits;
  CK_ULONG ulIVSizeInBits;
  CK_BBOOL bIsExport;
  CK_SSL3_RANDOM_DATA RandomInfo;
  CK_SSL3_KEY_MAT_OUT* pReturnedKeyMaterial;
} CK_SSL3_KEY_MAT_PARAMS;

static_assert(sizeof(CK_RC2_PARAMS) == 8, "CK_RC2_PARAMS");
static_assert(sizeof(CK_RC2_CBC_PARAMS) == 16, "CK_RC2_CBC_PARAMS");
static_assert(sizeof(CK_SSL3_MASTER_KEY_DERIVE_PARAMS) == 40, "CK_SSL3_MASTER_KEY_DERIVE_PARAMS");
static_assert(sizeof(CK_SSL3_KEY_MAT_PARAMS) == 72, "CK_SSL3_KEY_MAT_PARAMS");
static_assert(sizeof(CK_SSL3_KEY_MAT_OUT) == 48, "CK_SSL3_KEY_MAT_OUT");
