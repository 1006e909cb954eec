/* The CryptoAPI message functions of the platform layer (libvelkplatform.so):
 * signed and enveloped PKCS#7 messages made and read on OpenSSL, their
 * private-key work done by the provider of the context the caller names,
 * so that a token's key never leaves the token:
 *   - a signature is a hash created on the signer's context, its value set
 *     (HP_HASHVAL) and signed by CryptSignHash, the provider's
 *     little-endian result reversed into PKCS#1 order;
 *   - a content key is imported as a SIMPLEBLOB under the context's key pair
 *     and the content deciphered by CryptDecrypt.
 * Encoding and streamed decoding hold the data given to CryptMsgUpdate (up to
 * VELK_CMSG_MAX_HELD bytes) and do the work at the final update; output goes
 * to the caller's stream callback, whose pieces the caller only concatenates.
 *
 * Certificates are handed over in DER (a velk_cmsg_blob); they stand for the
 * decoded certificate information record of CryptoAPI. Results are BOOL (or
 * a handle, 0 on failure) with the reason in the thread's last error
 * (velk_get_last_error); a provider's error reaches the caller unchanged. */
#ifndef VELK_CAPI_MSG_H
#define VELK_CAPI_MSG_H

#include "velk/capi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uintptr_t HCRYPTMSG;

/* Message types. */
#define CMSG_DATA 1
#define CMSG_SIGNED 2
#define CMSG_ENVELOPED 3

/* Open flags. */
#define CMSG_DETACHED_FLAG 0x00000004u

/* Control types. */
#define CMSG_CTRL_VERIFY_SIGNATURE 1
#define CMSG_CTRL_DECRYPT 2

/* The data content type, the only inner content this layer encodes. */
#define VELK_OID_PKCS7_DATA "1.2.840.113549.1.7.1"
#define VELK_OID_SIGNING_TIME "1.2.840.113549.1.9.5"
#define VELK_OID_SHA1 "1.3.14.3.2.26"
#define VELK_OID_SHA256 "2.16.840.1.101.3.4.2.1"
#define VELK_OID_MD5 "1.2.840.113549.2.5"
#define VELK_OID_DES_EDE3_CBC "1.2.840.113549.3.7"
#define VELK_OID_DES_CBC "1.3.14.3.2.7"
/* The CMS triple-DES key-wrap identifier; a received envelope that names it
 * for its content is read as triple-DES CBC. */
#define VELK_OID_CMS3DESWRAP "1.2.840.113549.1.9.16.3.6"

/* The most bytes a message holds before its final update (100 MiB of
 * content and room for the encoding around it). */
#define VELK_CMSG_MAX_CONTENT 0x6400000u
#define VELK_CMSG_MAX_HELD (VELK_CMSG_MAX_CONTENT + 0x100000u)

/* Errors (last error values). */
#define CRYPT_E_MSG_ERROR 0x80091001u
#define CRYPT_E_UNKNOWN_ALGO 0x80091002u
#define CRYPT_E_OID_FORMAT 0x80091003u
#define CRYPT_E_INVALID_MSG_TYPE 0x80091004u
#define CRYPT_E_UNEXPECTED_ENCODING 0x80091005u
#define CRYPT_E_HASH_VALUE 0x80091007u
#define CRYPT_E_INVALID_INDEX 0x80091008u
#define CRYPT_E_ALREADY_DECRYPTED 0x80091009u
#define CRYPT_E_RECIPIENT_NOT_FOUND 0x8009100Bu
#define CRYPT_E_CONTROL_TYPE 0x8009100Cu
#define CRYPT_E_SIGNER_NOT_FOUND 0x8009100Eu
#define CRYPT_E_STREAM_MSG_NOT_READY 0x80091010u
#define CRYPT_E_STREAM_INSUFFICIENT_DATA 0x80091011u
#define CRYPT_E_ASN1_BADTAG 0x8009310Bu
#define VELK_E_OUTOFMEMORY 0x8007000Eu

typedef struct velk_cmsg_blob {
  DWORD cbData;
  const BYTE* pbData;
} velk_cmsg_blob;

/* An algorithm: its dotted OID and its DER parameters (may be empty). */
typedef struct velk_cmsg_algorithm {
  LPCSTR pszObjId;
  velk_cmsg_blob Parameters;
} velk_cmsg_algorithm;

/* An attribute: its dotted OID and its values, each one DER value. */
typedef struct velk_cmsg_attribute {
  LPCSTR pszObjId;
  DWORD cValue;
  const velk_cmsg_blob* rgValue;
} velk_cmsg_attribute;

/* One signer: its certificate (DER), the context and key pair that sign,
 * the digest, and the signed attributes asked for. With any signed
 * attribute the content-type and message-digest attributes are added. */
typedef struct CMSG_SIGNER_ENCODE_INFO {
  DWORD cbSize;
  const velk_cmsg_blob* pCertInfo;
  HCRYPTPROV hCryptProv;
  DWORD dwKeySpec;
  velk_cmsg_algorithm HashAlgorithm;
  void* pvHashAuxInfo;
  DWORD cAuthAttr;
  const velk_cmsg_attribute* rgAuthAttr;
  DWORD cUnauthAttr;
  const velk_cmsg_attribute* rgUnauthAttr;
} CMSG_SIGNER_ENCODE_INFO;

/* The signers and the certificates (DER) a signed message carries; no
 * revocation lists are written. */
typedef struct CMSG_SIGNED_ENCODE_INFO {
  DWORD cbSize;
  DWORD cSigners;
  const CMSG_SIGNER_ENCODE_INFO* rgSigners;
  DWORD cCertEncoded;
  const velk_cmsg_blob* rgCertEncoded;
  DWORD cCrlEncoded;
  const velk_cmsg_blob* rgCrlEncoded;
} CMSG_SIGNED_ENCODE_INFO;

/* The content cipher and the recipients' certificates (DER, RSA keys). The
 * content key is made and wrapped in software: it only needs the public
 * keys, so hCryptProv is not used. */
typedef struct CMSG_ENVELOPED_ENCODE_INFO {
  DWORD cbSize;
  HCRYPTPROV hCryptProv;
  velk_cmsg_algorithm ContentEncryptionAlgorithm;
  void* pvEncryptionAuxInfo;
  DWORD cRecipients;
  const velk_cmsg_blob* const* rgpRecipients;
} CMSG_ENVELOPED_ENCODE_INFO;

/* Receives each piece of output; fFinal on the last. FALSE stops the
 * message, which then fails with CRYPT_E_MSG_ERROR unless the callback set
 * its own last error. */
typedef BOOL (*PFN_CMSG_STREAM_OUTPUT)(const void* pvArg, BYTE* pbData, DWORD cbData, BOOL fFinal);

typedef struct CMSG_STREAM_INFO {
  DWORD cbContent; /* 0xFFFFFFFF: not known */
  PFN_CMSG_STREAM_OUTPUT pfnStreamOutput;
  void* pvArg;
} CMSG_STREAM_INFO;

/* The recipient that CMSG_CTRL_DECRYPT opens the envelope for: its
 * exchange (or signature) key pair in hCryptProv. */
typedef struct CMSG_CTRL_DECRYPT_PARA {
  DWORD cbSize;
  HCRYPTPROV hCryptProv;
  DWORD dwKeySpec;
  DWORD dwRecipientIndex;
} CMSG_CTRL_DECRYPT_PARA;

/* dwMsgEncodingType must include PKCS_7_ASN_ENCODING; dwMsgType CMSG_SIGNED
 * (pvMsgEncodeInfo a CMSG_SIGNED_ENCODE_INFO, one signer at most) or
 * CMSG_ENVELOPED (a CMSG_ENVELOPED_ENCODE_INFO, one recipient at least).
 * CMSG_DETACHED_FLAG leaves the content out of a signed message.
 * pszInnerContentObjID NULL or the data type. pStreamInfo is required: the
 * encoding is delivered through it at the final update. Unknown digest or
 * cipher: CRYPT_E_UNKNOWN_ALGO. */
VELK_API HCRYPTMSG velk_CryptMsgOpenToEncode(DWORD dwMsgEncodingType, DWORD dwFlags,
                                             DWORD dwMsgType, const void* pvMsgEncodeInfo,
                                             LPCSTR pszInnerContentObjID,
                                             const CMSG_STREAM_INFO* pStreamInfo);

/* dwMsgType 0 (read from the message), CMSG_SIGNED or CMSG_ENVELOPED. With
 * CMSG_DETACHED_FLAG the updates bring the signed message up to its final
 * one, then the content up to its final one. With pStreamInfo an attached
 * content is delivered at the final update of the message, an enveloped
 * one by CMSG_CTRL_DECRYPT. hCryptProv and pRecipientInfo are not used. */
VELK_API HCRYPTMSG velk_CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags,
                                             DWORD dwMsgType, HCRYPTPROV hCryptProv,
                                             void* pRecipientInfo,
                                             const CMSG_STREAM_INFO* pStreamInfo);

/* An update after the final one: CRYPT_E_MSG_ERROR. More than
 * VELK_CMSG_MAX_HELD bytes held: VELK_E_OUTOFMEMORY. A decoded message that
 * is not PKCS#7 of the type asked: CRYPT_E_ASN1_BADTAG or
 * CRYPT_E_INVALID_MSG_TYPE. */
VELK_API BOOL velk_CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData,
                                  BOOL fFinal);

/* CMSG_CTRL_VERIFY_SIGNATURE: pvCtrlPara is the signer's certificate
 * (velk_cmsg_blob, DER); the signer it names (issuer and serial number)
 * is checked: none CRYPT_E_SIGNER_NOT_FOUND, a wrong signature
 * NTE_BAD_SIGNATURE, content that does not match its signed digest
 * CRYPT_E_HASH_VALUE.
 * CMSG_CTRL_DECRYPT: pvCtrlPara a CMSG_CTRL_DECRYPT_PARA; the content is
 * deciphered by the provider and streamed to the callback. A message not
 * complete yet: CRYPT_E_STREAM_MSG_NOT_READY. Another control type:
 * CRYPT_E_CONTROL_TYPE. */
VELK_API BOOL velk_CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD dwFlags, DWORD dwCtrlType,
                                   const void* pvCtrlPara);

/* 0 is accepted and ignored. A message in use by another thread is freed
 * when that call returns. */
VELK_API BOOL velk_CryptMsgClose(HCRYPTMSG hCryptMsg);

#ifdef __cplusplus
}
#endif
#endif
