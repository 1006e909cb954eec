/* The CryptoAPI functions of the platform layer (libvelkplatform.so): a
 * dispatcher that finds a provider registered under HKLM
 * "SOFTWARE\Microsoft\Cryptography\Defaults\Provider\<name>" ("Image Path",
 * "Type"), loads it once for the life of the process and forwards every
 * call to its CP... entry points. The handles given out are the
 * dispatcher's own; each names a provider, the provider's inner handle and,
 * for keys and hashes, the context they belong to. Results are BOOL with
 * the reason in the thread's last error (velk_get_last_error); a provider's
 * error reaches the caller unchanged. */
#ifndef VELK_CAPI_H
#define VELK_CAPI_H

#include "capi/provider.h"
#include "velk/platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The registry key under which providers are registered. */
#define VELK_CAPI_PROVIDER_KEY "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider"

/* szProvider NULL: NTE_PROV_TYPE_NOT_DEF (no default providers here). No
 * key of that name: NTE_KEYSET_NOT_DEF. "Type" missing or not a DWORD:
 * NTE_PROV_TYPE_ENTRY_BAD; another type than dwProvType:
 * NTE_PROV_TYPE_NO_MATCH. "Image Path" missing or no loadable file:
 * NTE_PROV_DLL_NOT_FOUND; an entry point missing in it: NTE_PROVIDER_DLL_FAIL.
 * With CRYPT_DELETEKEYSET a successful call stores 0. */
VELK_API BOOL velk_CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider,
                                        DWORD dwProvType, DWORD dwFlags);
/* The context's keys and hashes stop working with it. */
VELK_API BOOL velk_CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
VELK_API BOOL velk_CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData,
                                     DWORD* pdwDataLen, DWORD dwFlags);

VELK_API BOOL velk_CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
VELK_API BOOL velk_CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
VELK_API BOOL velk_CryptDestroyKey(HCRYPTKEY hKey);
/* hExpKey 0 or a key of the same context. */
VELK_API BOOL velk_CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType,
                                  DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen);
VELK_API BOOL velk_CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen,
                                  HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey);
VELK_API BOOL velk_CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData,
                                    DWORD dwFlags);
VELK_API BOOL velk_CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData,
                                    DWORD* pdwDataLen, DWORD dwFlags);

VELK_API BOOL velk_CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                   HCRYPTHASH* phHash);
VELK_API BOOL velk_CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen,
                                 DWORD dwFlags);
VELK_API BOOL velk_CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData,
                                     DWORD* pdwDataLen, DWORD dwFlags);
VELK_API BOOL velk_CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                                     DWORD dwFlags);
VELK_API BOOL velk_CryptDestroyHash(HCRYPTHASH hHash);

/* The description is not handed to the provider (it must be NULL there). */
VELK_API BOOL velk_CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription,
                                  DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSigLen);
VELK_API BOOL velk_CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE* pbSignature,
                                         DWORD dwSigLen, HCRYPTKEY hPubKey, LPCSTR szDescription,
                                         DWORD dwFlags);
VELK_API BOOL velk_CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags,
                                BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen);
VELK_API BOOL velk_CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags,
                                BYTE* pbData, DWORD* pdwDataLen);

/* The public key of the context's key pair dwKeySpec as a DER
 * SubjectPublicKeyInfo (RSA, or EC on the SM2 curve), through the
 * provider's PUBLICKEYBLOB. dwCertEncodingType must include
 * X509_ASN_ENCODING. *pcbInfo is the capacity of pbInfo: NULL or too small
 * (ERROR_MORE_DATA) gives the needed length. */
VELK_API BOOL velk_CryptExportPublicKeyInfo(HCRYPTPROV hProv, DWORD dwKeySpec,
                                            DWORD dwCertEncodingType, BYTE* pbInfo,
                                            DWORD* pcbInfo);
/* A DER SubjectPublicKeyInfo imported into the context as a PUBLICKEYBLOB:
 * RSA as CALG_RSA_KEYX, an SM2 key as CALG_SM2_SIGN. Anything else:
 * NTE_BAD_PUBLIC_KEY. */
VELK_API BOOL velk_CryptImportPublicKeyInfo(HCRYPTPROV hProv, DWORD dwCertEncodingType,
                                            const BYTE* pbInfo, DWORD cbInfo, HCRYPTKEY* phKey);

#ifdef __cplusplus
}
#endif
#endif
