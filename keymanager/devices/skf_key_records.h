// What the token-side handlers read from a container or a certificate in
// the SKF library's forms: a container certificate's DER, and a
// certificate's public key as the SKF RSA or SM2 public-key record.
#ifndef TESSMOOR_DEVICES_SKF_KEY_RECORDS_H
#define TESSMOOR_DEVICES_SKF_KEY_RECORDS_H

#include "devices/gm_device_proxy.h"
#include "foundation/certificate/public_key_blob.h"
#include "foundation/support/result_codes.h"

#include <cstdint>
#include <vector>

namespace tessmoor {

class CX509Certificate;

// The DER of the container's signing (or exchange) certificate, length call
// first. Returns the SKF result untranslated when the library fails, and
// 0x81000006 when it reports an empty certificate.
uint32_t ExportContainerCertificate(const CGMDeviceProxy& proxy, HCONTAINER container, bool signing,
                                    std::vector<uint8_t>& der);

// A certificate's public key in the SKF layout (RSA modulus big-endian and
// right-aligned). get_PublicKey's result on failure.
KeyManagerResult CertificatePublicKey(const CX509Certificate& cert, PublicKeyBlob& blob);

// The SKF records of a key read as above: algorithm SGD_RSA, bit length,
// modulus, exponent most significant byte first; bit length, X, Y.
RSAPUBLICKEYBLOB SkfRsaPublicKey(const PublicKeyBlob& blob);
ECCPUBLICKEYBLOB SkfEccPublicKey(const PublicKeyBlob& blob);

}  // namespace tessmoor

#endif
