/* A certificate as the scripting objects pass it between them: the
 * certificate itself, shared with whoever else holds it (a token's list, an
 * enumerator's collection, the object that loaded it), where it came from,
 * and whether its owner still keeps it.
 *
 * Holding a reference never frees the certificate under its holder; once
 * the owner lets the certificate go (a token removed or its certificates
 * read again, an enumerator that enumerates again or goes, an object that
 * loads another certificate) the reference is stale and the objects bound
 * to it answer 0x8100000B.
 *
 * Each reference carries a handle: a random non-zero 32-bit value that
 * SetCertObj accepts while the reference lives and is not stale, and only
 * from the page session that made the reference; when that session ends
 * its handles are refused from then on. Scripting
 * objects run on the main loop; the handle table takes a lock all the same
 * since references may be dropped wherever their last holder lets go. */
#ifndef TESSMOOR_APP_SCRIPT_CERTIFICATE_REF_H
#define TESSMOOR_APP_SCRIPT_CERTIFICATE_REF_H

#include <cstdint>
#include <memory>

#include "app/script/script_session.h"
#include "devices/device.h"
#include "foundation/certificate/x509_certificate.h"

namespace tessmoor::script {

enum class CertificateSource : uint32_t {
  Loaded = 0,  // decoded from text by a certificate object
  Token = CERT_SOURCE_TOKEN,
  Store = CERT_SOURCE_STORE,
};

class CertificateRef {
 public:
  // A certificate whose owner keeps it while `lease` lives; its handle
  // belongs to `session`.
  static std::shared_ptr<CertificateRef> Leased(PageSession session, CertificatePtr certificate, CertificateSource source,
                                                int32_t deviceIndex, std::weak_ptr<const void> lease);
  // A token's certificate: kept while the device manager lists the device,
  // the device is not released and its certificate list still holds it.
  static std::shared_ptr<CertificateRef> OfToken(PageSession session, CertificatePtr certificate, int32_t deviceIndex,
                                                 std::weak_ptr<CDevice> device);

  // Made only through the two makers above.
  struct Key {
   private:
    Key() = default;
    friend class CertificateRef;
  };
  CertificateRef(Key, CertificatePtr certificate, CertificateSource source, int32_t deviceIndex);
  CertificateRef(const CertificateRef&) = delete;
  CertificateRef& operator=(const CertificateRef&) = delete;
  ~CertificateRef();

  uint32_t handle() const { return handle_; }
  const CertificatePtr& certificate() const { return certificate_; }
  CertificateSource source() const { return source_; }
  int32_t deviceIndex() const { return deviceIndex_; }
  // Whether the owner still keeps the certificate.
  bool Alive() const;

 private:
  CertificatePtr certificate_;
  CertificateSource source_;
  int32_t deviceIndex_;
  std::weak_ptr<const void> lease_;
  std::weak_ptr<CDevice> device_;
  uint32_t handle_ = 0;
};

// The living, not stale reference a handle of `session` stands for, or null.
std::shared_ptr<CertificateRef> FindCertificateHandle(PageSession session, uint32_t handle);

// The device's place in the device manager's list; -1 when it is not listed.
int32_t ListedDeviceIndex(const std::shared_ptr<CDevice>& device);

}  // namespace tessmoor::script

#endif
