// Containers of an SKF application as the device object walks them: the
// name list, a container kept open for one scope, its SM2 public keys and
// its certificates.
#ifndef TESSMOOR_DEVICES_SKF_CONTAINER_H
#define TESSMOOR_DEVICES_SKF_CONTAINER_H

#include "devices/gm_device_proxy.h"
#include "foundation/certificate/public_key_blob.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessmoor {

// The application's container names, read into a 1024-byte buffer; the walk
// ends at the first empty name. The SKF result, untranslated.
ULONG SkfContainerNames(const CGMDeviceProxy& proxy, HAPPLICATION application,
                        std::vector<std::string>* names);

// A container opened (or created) by name and closed when the object goes.
class SkfContainer {
 public:
  explicit SkfContainer(const CGMDeviceProxy& proxy) : m_proxy(proxy) {}
  ~SkfContainer() { Close(); }
  SkfContainer(const SkfContainer&) = delete;
  SkfContainer& operator=(const SkfContainer&) = delete;

  // Closes a container held before; the handle is null unless SAR_OK.
  ULONG Open(HAPPLICATION application, const std::string& name);
  ULONG Create(HAPPLICATION application, const std::string& name);
  void Close();
  HCONTAINER Handle() const { return m_handle; }
  // Hands the open container to another owner: it is no longer closed here.
  HCONTAINER Release();

  ULONG Type(ULONG* type) const;
  // The SM2 public-key record of the signing or exchange key (132 bytes).
  // A library that reports success with another length gives SAR_FAIL.
  ULONG Sm2PublicKey(bool signing, ECCPUBLICKEYBLOB* key) const;
  // Only the certificate's length (no buffer).
  ULONG CertificateLength(bool signing, ULONG* length) const;
  // The certificate's DER, length first: the SKF result, or 0x81000006
  // for an empty certificate.
  uint32_t Certificate(bool signing, std::vector<uint8_t>* der) const;

 private:
  const CGMDeviceProxy& m_proxy;
  HCONTAINER m_handle = nullptr;
};

// X and Y (64 bytes each) of a certificate's SM2 key and of a container's;
// the bit-length fields are not compared.
bool SameSm2Key(const Sm2PublicKeyPart& certificateKey, const ECCPUBLICKEYBLOB& containerKey);

}  // namespace tessmoor

#endif
