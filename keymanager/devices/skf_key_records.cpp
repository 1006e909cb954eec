/*
 * Reads container certificates and public keys into the SKF library's record forms.
 * ExportContainerCertificate asks the library for the length, then reads into a buffer of that
 * size. It returns a raw SKF result or KMR_FAILED, so callers see both kinds of code.
 * CertificatePublicKey fills a PublicKeyBlob in SKF layout, which SkfRsaPublicKey and
 * SkfEccPublicKey then repack into the library's structures.
 */
#include "devices/skf_key_records.h"

#include "foundation/certificate/x509_certificate.h"

#include <cstring>

namespace tessmoor {

uint32_t ExportContainerCertificate(const CGMDeviceProxy& proxy, HCONTAINER container, bool signing,
                                    std::vector<uint8_t>& der) {
  ULONG length = 0;
  ULONG rc = proxy.Call(&SkfEntryPoints::SKF_ExportCertificate, container, signing ? TRUE : FALSE,
                        nullptr, &length);
  if (rc != SAR_OK) return rc;
  // A zero length would leave der empty and make the second call pointless, so it is treated as a
  // failure, as is an empty answer from the second call.
  if (length == 0) return KMR_FAILED;
  der.assign(length, 0);
  rc = proxy.Call(&SkfEntryPoints::SKF_ExportCertificate, container, signing ? TRUE : FALSE, der.data(),
                  &length);
  if (rc != SAR_OK) return rc;
  if (length == 0) return KMR_FAILED;
  // The second call may report fewer bytes than the first announced, so der is trimmed to that.
  // The min prevents growth if the library reports more.
  der.resize(std::min<size_t>(length, der.size()));
  return SAR_OK;
}

KeyManagerResult CertificatePublicKey(const CX509Certificate& cert, PublicKeyBlob& blob) {
  std::memset(&blob, 0, sizeof blob);
  // The layout is set before get_PublicKey so that the blob is filled in SKF layout.
  blob.key.rsa.layout = RSA_LAYOUT_SKF;
  // get_PublicKey only reads the certificate; it is not declared const.
  return const_cast<CX509Certificate&>(cert).get_PublicKey(&blob);
}

RSAPUBLICKEYBLOB SkfRsaPublicKey(const PublicKeyBlob& blob) {
  RSAPUBLICKEYBLOB record{};
  record.AlgID = SGD_RSA;
  record.BitLen = blob.key.rsa.bitLength;
  std::memcpy(record.Modulus, blob.key.rsa.modulus, sizeof record.Modulus);
  const uint32_t e = blob.key.rsa.exponent;
  // The exponent is written most significant byte first. For example, 65537 (0x00010001) becomes
  // 00 01 00 01.
  record.PublicExponent[0] = static_cast<BYTE>(e >> 24);
  record.PublicExponent[1] = static_cast<BYTE>(e >> 16);
  record.PublicExponent[2] = static_cast<BYTE>(e >> 8);
  record.PublicExponent[3] = static_cast<BYTE>(e);
  return record;
}

ECCPUBLICKEYBLOB SkfEccPublicKey(const PublicKeyBlob& blob) {
  ECCPUBLICKEYBLOB record{};
  record.BitLen = blob.key.sm2.bitLength;
  std::memcpy(record.XCoordinate, blob.key.sm2.x, sizeof record.XCoordinate);
  std::memcpy(record.YCoordinate, blob.key.sm2.y, sizeof record.YCoordinate);
  return record;
}

}  // namespace tessmoor
