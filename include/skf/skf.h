/* The SKF interface of GM/T 0016 as this suite offers it (libpemberx.so).
 * Written from the standard's published types and constants; records keep
 * their documented sizes on 64-bit Linux (32-bit ULONG, packed records,
 * handles are pointers).
 *
 * Where a caller gives a buffer with a length (ULONG*), that length is the
 * buffer's capacity: output that does not fit gives SAR_BUFFER_TOO_SMALL
 * with the needed length, and nothing is written to the buffer. A handle
 * closed while another thread uses it is freed once that call has ended;
 * calls that start after the close, and calls on the application,
 * container and key handles of a disconnected device, get
 * SAR_INVALIDHANDLEERR. */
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
/* pbData receives the answer and its two status bytes (its capacity
 * *pulDataLen counts both); *pulDataLen then gives the answer's length
 * without them. */
SKF_API ULONG SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                           ULONG* pulDataLen);
SKF_API ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState);
/* szDevName receives the reader's name as a one-name multi-string; its
 * capacity and then that length in *pulDevNameLen. */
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
/* Records that carry keys, SM2 ciphertexts, SM2 signatures and cipher
 * parameters, 1-byte packed. Every 32-bit field is little-endian; every
 * key-material field holds a big-endian integer aligned to its right end
 * (a 256-bit SM2 value in the last 32 bytes of its 64-byte field, a
 * 1024-bit modulus in the last 128 bytes of its 256-byte field), the
 * bytes in front zero. RSA keys are 1024 or 2048 bits, SM2 keys 256. */
#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
#define MAX_IV_LEN 32

/* An ECCCIPHERBLOB is 164 bytes of header and CipherLen bytes of cipher.
 * Its full form is 676 bytes: a cipher area of exactly 512 bytes
 * (CipherLen at most 512, the rest of the area zero). SKF_IntECCDecrypt
 * reads that full form only. */
#define ECCCIPHERBLOB_HEADER_LEN 164
#define ECCCIPHERBLOB_CIPHER_AREA_LEN 512
#define ECCCIPHERBLOB_FULL_LEN (ECCCIPHERBLOB_HEADER_LEN + ECCCIPHERBLOB_CIPHER_AREA_LEN)

/* Algorithm identifiers. Block ciphers and MACs. */
#define SGD_SM1_ECB 0x00000101u
#define SGD_SM1_CBC 0x00000102u
#define SGD_SM1_MAC 0x00000110u
#define SGD_SSF33_ECB 0x00000201u
#define SGD_SSF33_CBC 0x00000202u
#define SGD_SSF33_MAC 0x00000210u
#define SGD_SM4_ECB 0x00000401u
#define SGD_SM4_CBC 0x00000402u
#define SGD_SM4_MAC 0x00000410u
/* Public-key algorithms: RSA; SM2 signing, key exchange, encryption. */
#define SGD_RSA 0x00010000u
#define SGD_SM2_1 0x00020100u
#define SGD_SM2_2 0x00020200u
#define SGD_SM2_3 0x00020400u
/* Digests. */
#define SGD_SM3 0x00000001u
#define SGD_SHA1 0x00000002u
#define SGD_SHA256 0x00000004u

#pragma pack(push, 1)
/* 268 bytes: AlgID (SGD_RSA), BitLen, Modulus (right-aligned),
 * PublicExponent (the four bytes as the card gives them). */
typedef struct Struct_RSAPUBLICKEYBLOB {
  ULONG AlgID;
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

/* 264 bytes: RSAPUBLICKEYBLOB without AlgID (the library's own form). */
typedef struct Struct_RSAPUBLICKEYBLOBEX {
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOBEX, *PRSAPUBLICKEYBLOBEX;

/* 1160 bytes: the RSA private key without AlgID, the library's only RSA
 * private-key form. Primes and CRT values fill the right ends of their
 * 128-byte fields. */
typedef struct Struct_RSAPRIVATEKEYBLOBEX {
  ULONG BitLen;
  BYTE Modulus[MAX_RSA_MODULUS_LEN];
  BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
  BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
  BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
  BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOBEX, *PRSAPRIVATEKEYBLOBEX;

/* 132 bytes: BitLen (256), X and Y right-aligned. */
typedef struct Struct_ECCPUBLICKEYBLOB {
  ULONG BitLen;
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

/* 68 bytes: BitLen (256), the private key right-aligned. */
typedef struct Struct_ECCPRIVATEKEYBLOB {
  ULONG BitLen;
  BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* 164 + CipherLen bytes: C1 (X, Y right-aligned), C3 (HASH), C2
 * (CipherLen bytes from Cipher on). Declared with a one-byte Cipher as
 * GM/T 0016 does; sizeof is no record size, ECCCIPHERBLOB_HEADER_LEN is. */
typedef struct Struct_ECCCIPHERBLOB {
  BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE HASH[32];
  ULONG CipherLen;
  BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

/* 128 bytes: r and s right-aligned, so r is at bytes 32-63 and s at
 * 96-127. */
typedef struct Struct_ECCSIGNATUREBLOB {
  BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
  BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* 372 + CipherLen bytes: an SM2 key pair whose private key is enciphered
 * with a symmetric key, which travels SM2-enciphered for the token. */
typedef struct SKF_ENVELOPEDKEYBLOB {
  ULONG Version;
  ULONG ulSymmAlgID;
  ULONG ulBits;
  BYTE cbEncryptedPriKey[64];
  ECCPUBLICKEYBLOB PubKey;
  ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

/* 44 bytes, passed by value. PaddingType 0 none, 1 PKCS#5. */
typedef struct Struct_BLOCKCIPHERPARAM {
  BYTE IV[MAX_IV_LEN];
  ULONG IVLen;
  ULONG PaddingType;
  ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;
#pragma pack(pop)

SKF_STATIC_ASSERT(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB is 268 bytes");
SKF_STATIC_ASSERT(offsetof(RSAPUBLICKEYBLOB, Modulus) == 8, "RSAPUBLICKEYBLOB.Modulus at 8");
SKF_STATIC_ASSERT(offsetof(RSAPUBLICKEYBLOB, PublicExponent) == 264,
                  "RSAPUBLICKEYBLOB.PublicExponent at 264");
SKF_STATIC_ASSERT(sizeof(RSAPUBLICKEYBLOBEX) == 264, "RSAPUBLICKEYBLOBEX is 264 bytes");
SKF_STATIC_ASSERT(offsetof(RSAPUBLICKEYBLOBEX, Modulus) == 4, "RSAPUBLICKEYBLOBEX.Modulus at 4");
SKF_STATIC_ASSERT(offsetof(RSAPUBLICKEYBLOBEX, PublicExponent) == 260,
                  "RSAPUBLICKEYBLOBEX.PublicExponent at 260");
SKF_STATIC_ASSERT(sizeof(RSAPRIVATEKEYBLOBEX) == 1160, "RSAPRIVATEKEYBLOBEX is 1160 bytes");
SKF_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOBEX, PrivateExponent) == 264,
                  "RSAPRIVATEKEYBLOBEX.PrivateExponent at 264");
SKF_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOBEX, Prime1) == 520, "RSAPRIVATEKEYBLOBEX.Prime1 at 520");
SKF_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOBEX, Prime2) == 648, "RSAPRIVATEKEYBLOBEX.Prime2 at 648");
SKF_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOBEX, Prime1Exponent) == 776,
                  "RSAPRIVATEKEYBLOBEX.Prime1Exponent at 776");
SKF_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOBEX, Prime2Exponent) == 904,
                  "RSAPRIVATEKEYBLOBEX.Prime2Exponent at 904");
SKF_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOBEX, Coefficient) == 1032,
                  "RSAPRIVATEKEYBLOBEX.Coefficient at 1032");
SKF_STATIC_ASSERT(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB is 132 bytes");
SKF_STATIC_ASSERT(offsetof(ECCPUBLICKEYBLOB, YCoordinate) == 68, "ECCPUBLICKEYBLOB.YCoordinate at 68");
SKF_STATIC_ASSERT(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB is 68 bytes");
SKF_STATIC_ASSERT(offsetof(ECCCIPHERBLOB, HASH) == 128, "ECCCIPHERBLOB.HASH at 128");
SKF_STATIC_ASSERT(offsetof(ECCCIPHERBLOB, CipherLen) == 160, "ECCCIPHERBLOB.CipherLen at 160");
SKF_STATIC_ASSERT(offsetof(ECCCIPHERBLOB, Cipher) == ECCCIPHERBLOB_HEADER_LEN,
                  "ECCCIPHERBLOB header is 164 bytes");
SKF_STATIC_ASSERT(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB is 128 bytes");
SKF_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey) == 12,
                  "ENVELOPEDKEYBLOB.cbEncryptedPriKey at 12");
SKF_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, PubKey) == 76, "ENVELOPEDKEYBLOB.PubKey at 76");
SKF_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208,
                  "ENVELOPEDKEYBLOB.ECCCipherBlob at 208");
SKF_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob.Cipher) == 372,
                  "ENVELOPEDKEYBLOB cipher at 372");
SKF_STATIC_ASSERT(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM is 44 bytes");
SKF_STATIC_ASSERT(offsetof(BLOCKCIPHERPARAM, IVLen) == 32, "BLOCKCIPHERPARAM.IVLen at 32");

/* ---- exports: SM2 keys and agreement ----------------------------------- */
/* SM2 keys are 256 bits; ulAlgId of the key-pair calls is not read. Output
 * records are written at their full sizes without a length check; the
 * ECCSIGNATUREBLOB and the generated ECCPUBLICKEYBLOBs get only their
 * significant bytes (callers pass zero-filled records). ulKeySpec (vendor
 * calls): 1 the signing pair, 0 the exchange pair. */
SKF_API ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
SKF_API ULONG SKF_GenECCKeyPairEx(HCONTAINER hContainer, ULONG ulAlgId, ULONG ulKeySpec,
                                  ECCPUBLICKEYBLOB* pBlob);
SKF_API ULONG SKF_GenExtECCKey(DEVHANDLE hDev, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                               ECCPRIVATEKEYBLOB* pPriKey);
SKF_API ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
SKF_API ULONG SKF_ImportECCKeyPairEx(HCONTAINER hContainer, ULONG ulKeySpec,
                                     ECCPUBLICKEYBLOB PubKey, ECCPRIVATEKEYBLOB PriKey);
/* pbData: the 32-byte digest, signed as it is. */
SKF_API ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                              PECCSIGNATUREBLOB pSignature);
SKF_API ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                            ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
/* pData: an ECCCIPHERBLOB with room for the session key's ciphertext. */
SKF_API ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                      ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData,
                                      HANDLE* phSessionKey);
/* pCipherText: 164 + ulPlainTextLen bytes. */
SKF_API ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                BYTE* pbPlainText, ULONG ulPlainTextLen,
                                PECCCIPHERBLOB pCipherText);
SKF_API ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                ULONG* pulPlainTextLen);
/* With the container key of ulKeySpec. pCipher: 164 + CipherLen bytes are
 * read (CipherLen at most 512; the full 676-byte form is fine). The
 * plaintext length written is the card's, at most CipherLen. */
SKF_API ULONG SKF_IntECCDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, PECCCIPHERBLOB pCipher,
                                BYTE* pbPlain, ULONG* pulPlainLen);
/* In software with the caller's key: pbData is the 32-byte digest. A
 * signature that does not verify gives SAR_FAIL. */
SKF_API ULONG SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                             ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
SKF_API ULONG SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                               ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
/* Key agreement; identities at most 32 bytes. */
SKF_API ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                               ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                               ULONG ulIDLen, HANDLE* phAgreementHandle);
SKF_API ULONG SKF_GenerateAgreementDataAndKeyWithECC(
    HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
    BYTE* pbID, ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle);
SKF_API ULONG SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                     ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                     ULONG ulIDLen, HANDLE* phKeyHandle);
/* The public key of the signing (bSignFlag TRUE) or exchange key: RSA as
 * RSAPUBLICKEYBLOB (268), SM2 as ECCPUBLICKEYBLOB (132); pbBlob NULL asks
 * the card and gives only the length. */
SKF_API ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                  ULONG* pulBlobLen);
/* The same with RSA as RSAPUBLICKEYBLOBEX (264), both records zeroed
 * first; pbBlob NULL gives 268 without asking the card; another key size
 * SAR_KEYINFOTYPEERR. */
SKF_API ULONG SKF_ExportPublicKeyEx(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                    ULONG* pulBlobLen);

/* ---- exports: RSA keys ------------------------------------------------- */
/* Keys of 1024 or 2048 bits. Signatures and raw results are as long as
 * the modulus, the session-key export gives KeyID (2) and the wrapped key
 * (modulus length). ulKeySpec: non-zero the signing pair, 0 the exchange pair. */
SKF_API ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen,
                                RSAPUBLICKEYBLOB* pBlob);
SKF_API ULONG SKF_GenRSAKeyPairEx(HCONTAINER hContainer, ULONG ulBitsLen, ULONG ulKeySpec,
                                  RSAPUBLICKEYBLOBEX* pBlob);
SKF_API ULONG SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOBEX* pBlob);
SKF_API ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                   ULONG ulWrappedKeyLen, BYTE* pbEncryptedData,
                                   ULONG ulEncryptedDataLen);
SKF_API ULONG SKF_ImportRSAKeyPairEx(HCONTAINER hContainer, ULONG ulKeySpec,
                                     RSAPRIVATEKEYBLOBEX PriKey);
SKF_API ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                              BYTE* pbSignature, ULONG* pulSignLen);
SKF_API ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                            ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen);
SKF_API ULONG SKF_RSAVerifyEx(DEVHANDLE hDev, RSAPUBLICKEYBLOBEX* pRSAPubKeyBlob, BYTE* pbData,
                              ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen);
SKF_API ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                      RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen,
                                      HANDLE* phSessionKey);
SKF_API ULONG SKF_RSAExportSessionKeyEx(HCONTAINER hContainer, ULONG ulAlgId,
                                        RSAPUBLICKEYBLOBEX* pPubKey, BYTE* pbData,
                                        ULONG* pulDataLen, HANDLE* phSessionKey);
SKF_API ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOBEX* pRSAPubKeyBlob,
                                        BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                        ULONG* pulOutputLen);
/* pbOutput NULL: only the length (128 or 256). */
SKF_API ULONG SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOBEX* pRSAPriKeyBlob,
                                        BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                        ULONG* pulOutputLen);
SKF_API ULONG SKF_IntRSAPriKeyOperation(HCONTAINER hContainer, ULONG ulKeySpec, BYTE* pbInput,
                                        ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);

/* ---- exports: session keys and ciphers --------------------------------- */
/* Keys set in plain take 8, 16 or 24 bytes by ulAlgID (0x01050000 is kept
 * as SGD_SM4_ECB); a wrapped key of 128 or 256 bytes is RSA-enciphered,
 * any other length an ECCCIPHERBLOB of exactly 164 + CipherLen bytes.
 * Output lengths are what the card returned: at most the input + 16 when
 * enciphering, the input for a one-shot deciphering, the input + 16 for a
 * deciphering update, 32 bytes for a final; the buffers must hold that. */
SKF_API ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
SKF_API ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                                   ULONG ulWrapedLen, HANDLE* phKey);
SKF_API ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
SKF_API ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                          ULONG* pulEncryptedLen);
SKF_API ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                ULONG* pulEncryptedLen);
SKF_API ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen);
SKF_API ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
SKF_API ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                          ULONG* pulDataLen);
SKF_API ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                BYTE* pbData, ULONG* pulDataLen);
SKF_API ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);

/* ---- exports: digests and MACs ----------------------------------------- */
/* ulAlgID SGD_SM3, SGD_SHA1 or SGD_SHA256 (others: SAR_ALG_NOT_SUPPORT).
 * The token has one digest context: a newer SKF_DigestInit on the same
 * device takes it over, and the older hash then gives SAR_HASHOBJERR.
 * SKF_DigestFinal and SKF_MacFinal with a NULL output give the length only
 * and leave the operation open. MAC keys: SGD_SM1_MAC, SGD_SM4_MAC (16-byte
 * MAC), 0x1010 and 0x2010 (8-byte MAC). */
SKF_API ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                             unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash);
SKF_API ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                         ULONG* pulHashLen);
SKF_API ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
SKF_API ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);
SKF_API ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
SKF_API ULONG SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
                      ULONG* pulMacLen);
SKF_API ULONG SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen);
SKF_API ULONG SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen);

/* ---- exports: seal data ------------------------------------------------ */
/* An item at ulOffset: its length (2 bytes, big-endian), then the data.
 * Read with pbData NULL: the item's length; with pbData (capacity
 * *pulDataLen): the item's data, and nothing behind it. */
SKF_API ULONG SKF_ReadSealData(DEVHANDLE hDev, ULONG ulOffset, ULONG* pulDataLen, BYTE* pbData);
SKF_API ULONG SKF_WriteSealData(DEVHANDLE hDev, ULONG ulOffset, ULONG ulDataLen, BYTE* pbData);

#ifdef __cplusplus
}
#endif
#endif
