/* The certificate-store stand-in: certificate contexts with properties and
 * the system stores "MY", "CA", "ROOT" and "SPC", kept where Windows keeps
 * them, in the registry:
 *   HKCU (or HKLM) "Software\Microsoft\SystemCertificates\<STORE>\Certificates\<THUMBPRINT>"
 * with one binary value "Blob", a property list of records
 *   u32 id, u32 1, u32 length, bytes      (little-endian)
 * id 0x20 holds the DER certificate, id 2 the key-provider record (u32 type,
 * flags, key spec, then container and provider as NUL-terminated UTF-16LE).
 * The blob is written in one value write, so an add is atomic.
 *
 * Functions follow CryptoAPI's conventions: a pointer or 0/1 result, the
 * reason in the thread's last error (velk_get_last_error) as an HRESULT or
 * Win32 code. Name texts, extensions and CRLs are the key manager's. */
#ifndef VELK_CERTSTORE_H
#define VELK_CERTSTORE_H

#include <stdint.h>

#include "velk/platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Errors (last error values). */
#define VELK_CRYPT_E_ASN1_BADTAG 0x8009310Bu /* the bytes are not a DER certificate */
#define VELK_CRYPT_E_NOT_FOUND 0x80092004u   /* no such property, no (further) match */
#define VELK_E_ACCESSDENIED 0x80070005u      /* read-only store, or machine store and not root */
#define VELK_E_INVALIDARG 0x80070057u
/* ERROR_MORE_DATA (234) for a short property buffer, as in registry.h. */

/* Property ids. */
enum {
  VELK_CERT_KEY_PROV_INFO_PROP_ID = 2,
  VELK_CERT_SHA1_HASH_PROP_ID = 3, /* the thumbprint: SHA-1 of the DER */
  VELK_CERT_KEY_IDENTIFIER_PROP_ID = 20
};

/* Key-spec and flag values the key manager records. */
enum {
  VELK_AT_KEYEXCHANGE = 1,
  VELK_AT_SIGNATURE = 2,
  VELK_CERT_SET_KEY_PROV_HANDLE_PROP_ID = 0x1
};

/* The key-provider property. Read back as one self-relative buffer: the
 * record followed by the two texts it points to. */
typedef struct velk_cert_key_prov_info {
  const uint16_t* container_name; /* UTF-16, NUL-terminated; may be NULL */
  const uint16_t* provider_name;  /* UTF-16, NUL-terminated; may be NULL */
  uint32_t provider_type;
  uint32_t flags;
  uint32_t key_spec;
} velk_cert_key_prov_info;

/* Store opening flags. */
enum {
  VELK_CERT_STORE_READONLY_FLAG = 0x00008000,
  VELK_CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000,
  VELK_CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000
};

/* Add dispositions. */
enum { VELK_CERT_STORE_ADD_REPLACE_EXISTING = 3 };

typedef struct velk_cert_context velk_cert_context;
typedef struct velk_cert_store* VELK_HCERTSTORE;

/* ---- contexts ---------------------------------------------------------- */
/* A new context (one reference) over a copy of the DER certificate; NULL
 * with VELK_CRYPT_E_ASN1_BADTAG when the bytes are not exactly one
 * certificate. */
VELK_API const velk_cert_context* velk_cert_create(const uint8_t* der, uint32_t size);
/* One more reference to the same context (returned); NULL stays NULL. */
VELK_API const velk_cert_context* velk_cert_duplicate(const velk_cert_context* ctx);
/* Drops one reference; the last frees the context. NULL allowed; always 1. */
VELK_API int velk_cert_free(const velk_cert_context* ctx);
/* The DER bytes; valid while the context lives. NULL for a NULL context. */
VELK_API const uint8_t* velk_cert_encoded(const velk_cert_context* ctx, uint32_t* size);
/* The certificate as OpenSSL decoded it when the context was made, so that a
 * caller need not decode it again; valid while the context lives (take an
 * X509_up_ref to keep it longer) and not to be changed. NULL for a NULL
 * context. */
struct x509_st;
VELK_API struct x509_st* velk_cert_x509(const velk_cert_context* ctx);

/* ---- properties -------------------------------------------------------- */
/* Two-call rule: a NULL data stores the size needed and succeeds; a short
 * *size gives 0, VELK_ERROR_MORE_DATA and the size needed. Missing
 * property: 0 and VELK_CRYPT_E_NOT_FOUND. Key identifier: the subject key
 * identifier extension, else SHA-1 of the public-key bits. */
VELK_API int velk_cert_get_property(const velk_cert_context* ctx, uint32_t prop_id, void* data,
                                    uint32_t* size);
/* Only the key-provider property is set here: data is a
 * velk_cert_key_prov_info (copied), NULL removes the property. Changes the
 * context in memory (every reference sees it); a store keeps it when the
 * context is added. */
VELK_API int velk_cert_set_property(const velk_cert_context* ctx, uint32_t prop_id, uint32_t flags,
                                    const void* data);

/* ---- system stores ------------------------------------------------------ */
/* Opens "MY", "CA", "ROOT" or "SPC" (any case) of the current user (the
 * default) or of the machine. The user's CA, ROOT and SPC list the user's
 * certificates, then the machine's; MY is the user's own. NULL with
 * VELK_E_INVALIDARG for another name or location. */
VELK_API VELK_HCERTSTORE velk_cert_open_system_store(const char* name, uint32_t flags);
/* NULL allowed; 1, or 0 with VELK_ERROR_INVALID_HANDLE for a handle that is
 * not open. */
VELK_API int velk_cert_close_store(VELK_HCERTSTORE store);
/* The next certificate after prev (NULL: the first), in the registry's key
 * order; frees prev. NULL with VELK_CRYPT_E_NOT_FOUND at the end. The list
 * is read when an enumeration starts. */
VELK_API const velk_cert_context* velk_cert_enum(VELK_HCERTSTORE store, const velk_cert_context* prev);
/* The next certificate after prev that may have issued subject: its subject
 * name equals the subject's issuer name and, when the subject names an
 * authority key identifier, its key identifier matches. Frees prev. NULL with
 * VELK_CRYPT_E_NOT_FOUND when there is none. */
VELK_API const velk_cert_context* velk_cert_find_issuer(VELK_HCERTSTORE store, const velk_cert_context* subject,
                                                        const velk_cert_context* prev);
/* Adds the certificate with its properties, replacing a copy with the same
 * thumbprint. When added is not NULL it receives a new reference to the
 * stored context. VELK_E_ACCESSDENIED for a read-only store or a machine
 * store written by a user other than root. */
VELK_API int velk_cert_add_to_store(VELK_HCERTSTORE store, const velk_cert_context* ctx, uint32_t disposition,
                                    const velk_cert_context** added);
/* Deletes a certificate that an enumeration or search of a store returned,
 * from where it is kept; always frees ctx (also on failure).
 * VELK_E_INVALIDARG for a context that did not come from a store. */
VELK_API int velk_cert_delete_from_store(const velk_cert_context* ctx);

#ifdef __cplusplus
}
#endif
#endif
