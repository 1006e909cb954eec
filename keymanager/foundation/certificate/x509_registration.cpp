// CX509Certificate's registration in the current user's personal store.
#include "foundation/certificate/certificate_store.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/support/trace.h"

namespace tessmoor {

// A failed Open returns at once, without Close. A failed AddCertificate is logged, but the store
// is still closed and that failure code is returned.
KeyManagerResult CX509Certificate::RegistToIE() {
  static constexpr const char* kTag = "CX509Certificate::RegistToIE";
  CCertificateStore store;
  if (const KeyManagerResult res = store.Open(); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "CCertificateStore::Open() failed! ulRes=0x%x", res);
    return res;
  }
  const KeyManagerResult res = store.AddCertificate(this);
  if (res != KMR_SUCCESS) KM_TRACE_ERROR(kTag, "CCertificateStore::AddCertificate() failed! ulRes=0x%x", res);
  store.Close();
  return res;
}

// Follows the same order as RegistToIE: open, remove, close. Close's result is ignored, so the
// value returned is Open's failure or RemoveCeriticate's result.
KeyManagerResult CX509Certificate::UnregistrFromIE() {
  static constexpr const char* kTag = "CX509Certificate::UnregistrFromIE";
  CCertificateStore store;
  if (const KeyManagerResult res = store.Open(); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "CCertificateStore::Open() failed! ulRes=0x%x", res);
    return res;
  }
  const KeyManagerResult res = store.RemoveCeriticate(this);
  if (res != KMR_SUCCESS) KM_TRACE_ERROR(kTag, "CCertificateStore::RemoveCeriticate() failed! ulRes=0x%x", res);
  store.Close();
  return res;
}

}  // namespace tessmoor
