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
#include "velk/certstore.h"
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
/* A session key made from the value of a hash of the same context. */
VELK_API BOOL velk_CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData,
                                  DWORD dwFlags, HCRYPTKEY* phKey);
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


/* ---- encoding, certificate requests, certificate keys, PFX -------------- */

/* Structure types, small integers in the place of the type's name. The
 * name type carries a prefix: OpenSSL's X509_NAME is a type name. */
#define X509_CERT_REQUEST_TO_BE_SIGNED ((LPCSTR)(uintptr_t)4)
#define VELK_X509_NAME ((LPCSTR)(uintptr_t)7)
#define PKCS_UTC_TIME ((LPCSTR)(uintptr_t)17)

#define szOID_COMMON_NAME "2.5.4.3"
#define szOID_RSA_MD5RSA "1.2.840.113549.1.1.4"
#define szOID_RSA_SHA1RSA "1.2.840.113549.1.1.5"
#define szOID_RSA_SHA256RSA "1.2.840.113549.1.1.11"

#define CERT_RDN_PRINTABLE_STRING 5
#define CERT_RDN_UTF8_STRING 13

#define CRYPT_E_BAD_ENCODE 0x80092002u
#define CRYPT_E_NO_KEY_PROPERTY 0x8009200Bu
#define CRYPT_E_INVALID_PRINTABLE_STRING 0x80092021u

/* CryptAcquireCertificatePrivateKey: check that the key is the
 * certificate's. */
#define CRYPT_ACQUIRE_COMPARE_KEY_FLAG 0x00000004u
/* velk_PFXImportCertStore: the keys may be exported again. */
#define CRYPT_EXPORTABLE_PFX 0x00000001u

typedef struct _CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
} CRYPT_DATA_BLOB, CERT_NAME_BLOB, CERT_RDN_VALUE_BLOB, CRYPT_OBJID_BLOB;

typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Parameters; /* empty: NULL parameters */
} CRYPT_ALGORITHM_IDENTIFIER;

typedef struct _CERT_RDN_ATTR {
  LPSTR pszObjId;
  DWORD dwValueType; /* CERT_RDN_PRINTABLE_STRING or CERT_RDN_UTF8_STRING */
  CERT_RDN_VALUE_BLOB Value; /* the text's bytes, no terminator */
} CERT_RDN_ATTR;

typedef struct _CERT_RDN {
  DWORD cRDNAttr;
  CERT_RDN_ATTR* rgRDNAttr;
} CERT_RDN;

typedef struct _CERT_NAME_INFO {
  DWORD cRDN;
  CERT_RDN* rgRDN;
} CERT_NAME_INFO;

/* A FILETIME: 100-nanosecond intervals since 1601-01-01 UTC (named apart
 * from the COM stand-in's FILETIME, which has the same layout). */
typedef struct velk_filetime {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} velk_filetime;

/* The request information of a PKCS#10 request. As in
 * velk_CryptExportPublicKeyInfo, the public key is its DER
 * SubjectPublicKeyInfo; no attributes are carried. */
typedef struct _CERT_REQUEST_INFO {
  DWORD dwVersion; /* 0 for version 1 */
  CERT_NAME_BLOB Subject; /* DER Name */
  CRYPT_DATA_BLOB SubjectPublicKeyInfo; /* DER SubjectPublicKeyInfo */
} CERT_REQUEST_INFO;

/* VELK_X509_NAME (pvStructInfo a CERT_NAME_INFO) or PKCS_UTC_TIME (a velk_filetime,
 * years 1950 to 2049, else CRYPT_E_BAD_ENCODE) as DER.
 * dwCertEncodingType must include X509_ASN_ENCODING. A PrintableString
 * value with a character outside its set gives
 * CRYPT_E_INVALID_PRINTABLE_STRING. *pcbEncoded is the capacity of
 * pbEncoded: NULL or too small (ERROR_MORE_DATA) gives the needed length. */
VELK_API BOOL velk_CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                     const void* pvStructInfo, BYTE* pbEncoded,
                                     DWORD* pcbEncoded);

/* Encodes the to-be-signed part (X509_CERT_REQUEST_TO_BE_SIGNED, a
 * CERT_REQUEST_INFO), signs it through the provider with the context's key
 * dwKeySpec and the algorithm pSignatureAlgorithm names (RSA with MD5,
 * SHA-1 or SHA-256), and writes the signed request as DER. The two-call
 * rule of velk_CryptEncodeObject; the provider signs once the buffer is
 * large enough. A provider error reaches the caller unchanged. */
VELK_API BOOL velk_CryptSignAndEncodeCertificate(HCRYPTPROV hProv, DWORD dwKeySpec,
                                                 DWORD dwCertEncodingType,
                                                 LPCSTR lpszStructType, const void* pvStructInfo,
                                                 const CRYPT_ALGORITHM_IDENTIFIER* pSignatureAlgorithm,
                                                 const void* pvHashAuxInfo, BYTE* pbEncoded,
                                                 DWORD* pcbEncoded);

/* The provider context holding the private key of a certificate: for a
 * certificate of a PFX store, the store's own (*pfCallerFreeProv FALSE;
 * valid while the store is open); otherwise the container its key-provider
 * property names, acquired (*pfCallerFreeProv TRUE: the caller releases
 * it). No key-provider property: CRYPT_E_NO_KEY_PROPERTY. With
 * CRYPT_ACQUIRE_COMPARE_KEY_FLAG a key that is not the certificate's gives
 * NTE_BAD_PUBLIC_KEY. */
VELK_API BOOL velk_CryptAcquireCertificatePrivateKey(const velk_cert_context* pCert,
                                                     DWORD dwFlags, void* pvReserved,
                                                     HCRYPTPROV* phCryptProv,
                                                     DWORD* pdwKeySpec,
                                                     BOOL* pfCallerFreeProv);

/* A PFX (PKCS#12) read in memory: its certificates in the order of the
 * file, and each RSA private key held, as AT_KEYEXCHANGE, in a verification
 * context of "Microsoft Enhanced Cryptographic Provider v1.0", so that no
 * key is written to any container. szPassword NULL is no password, ""
 * the empty one. A wrong password: NULL with ERROR_INVALID_PASSWORD
 * (as 0x80070056); bytes that are not a PFX: CRYPT_E_BAD_ENCODE. Keys are
 * exportable only with CRYPT_EXPORTABLE_PFX. */
typedef struct velk_pfx_store* VELK_HPFXSTORE;
VELK_API VELK_HPFXSTORE velk_PFXImportCertStore(const BYTE* pbPfx, DWORD cbPfx,
                                                LPCSTR szPassword, DWORD dwFlags);
/* The next certificate after prev (NULL: the first), frees prev; NULL with
 * VELK_CRYPT_E_NOT_FOUND at the end. */
VELK_API const velk_cert_context* velk_PFXEnumCertificates(VELK_HPFXSTORE store,
                                                           const velk_cert_context* prev);
/* Releases the store's contexts of the provider; its certificates stay
 * valid while referenced. NULL allowed. */
VELK_API BOOL velk_PFXCloseStore(VELK_HPFXSTORE store);

#ifdef __cplusplus
}
#endif
#endif
