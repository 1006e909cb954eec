// Reading the containers of "VELK_APP" for the rebuild of their objects:
// the container list, each container's type, public keys and certificates.
// Lists and certificates are asked for their length first, so they may be
// of any size the card holds.
#include "container_objects.h"

#include "device_layer.h"
#include "halvex_log.h"
#include "skf_binding.h"

#include <cstring>

namespace halvex {
namespace {

constexpr char kLogFile[] = "container";

// An open container, closed when it goes.
class OpenedContainer {
 public:
  OpenedContainer() = default;
  ~OpenedContainer() {
    if (handle_ != nullptr) SKF_CALL(SKF_CloseContainer, handle_);
  }
  OpenedContainer(const OpenedContainer&) = delete;
  OpenedContainer& operator=(const OpenedContainer&) = delete;
  HCONTAINER* out() { return &handle_; }
  HCONTAINER get() const { return handle_; }

 private:
  HCONTAINER handle_ = nullptr;
};

// The buffer is sized to the fixed RSA blob when type is 1 and to the ECC blob otherwise, and that
// size goes in as the length. Any result other than SAR_OK is logged, leaves the blob empty and
// returns false.
bool exportPublicKey(HCONTAINER container, bool signing, uint32_t type, std::vector<uint8_t>* blob) {
  blob->assign(type == 1 ? sizeof(RSAPUBLICKEYBLOB) : sizeof(ECCPUBLICKEYBLOB), 0);
  ULONG length = static_cast<ULONG>(blob->size());
  const uint32_t rc =
      SKF_CALL(SKF_ExportPublicKey, container, signing ? TRUE : FALSE, blob->data(), &length);
  if (rc != SAR_OK) {
    HLOG_DEBUG("======>SKF_ExportPublicKey", rc);
    blob->clear();
    return false;
  }
  return true;
}

// The first call, with no buffer, asks for the length, and a length of 0 counts as no certificate.
// The second call fills a buffer of that size.
bool exportCertificate(HCONTAINER container, bool signing, std::vector<uint8_t>* certificate) {
  certificate->clear();
  ULONG length = 0;
  uint32_t rc = SKF_CALL(SKF_ExportCertificate, container, signing ? TRUE : FALSE, nullptr, &length);
  if (rc != SAR_OK || length == 0) {
    HLOG_DEBUG("======>SKF_ExportCertificate length", rc);
    return false;
  }
  certificate->assign(length, 0);
  ULONG got = length;
  rc = SKF_CALL(SKF_ExportCertificate, container, signing ? TRUE : FALSE, certificate->data(), &got);
  // A reported size of 0, or one larger than the buffer, is refused in the same way as a failed
  // call, so the certificate is left empty.
  if (rc != SAR_OK || got == 0 || got > length) {
    HLOG_DEBUG("======>SKF_ExportCertificate", rc);
    certificate->clear();
    return false;
  }
  // The certificate is trimmed to the bytes the card actually wrote.
  certificate->resize(got);
  return true;
}

}  // namespace

// A null device gives SAR_INVALIDHANDLEERR without calling the card. The application name is
// passed as a writable copy.
ContainerApplication::ContainerApplication(DEVHANDLE device) {
  char name[sizeof kAppName];
  std::memcpy(name, kAppName, sizeof kAppName);
  rc_ = device == nullptr ? SAR_INVALIDHANDLEERR : SKF_CALL(SKF_OpenApplication, device, name, &app_);
  // On failure the handle goes back to null, so the destructor closes only an application that was
  // opened.
  if (rc_ != SAR_OK) app_ = nullptr;
}

ContainerApplication::~ContainerApplication() {
  if (app_ != nullptr) SKF_CALL(SKF_CloseApplication, app_);
}

// The list's length is asked for first. A length of 0 returns an empty list with SAR_OK and makes
// no second call.
uint32_t ContainerApplication::listContainers(std::vector<uint8_t>* list) const {
  list->clear();
  ULONG length = 0;
  uint32_t rc = SKF_CALL(SKF_EnumContainer, app_, nullptr, &length);
  if (rc != SAR_OK) return rc;
  list->assign(length, 0);
  if (length == 0) return SAR_OK;
  ULONG got = length;
  rc = SKF_CALL(SKF_EnumContainer, app_, reinterpret_cast<LPSTR>(list->data()), &got);
  if (rc != SAR_OK) return rc;
  // A list longer than the length first reported is refused rather than trimmed.
  if (got > length) return SAR_BUFFER_TOO_SMALL;
  list->resize(got);
  return SAR_OK;
}

// Each call starts from an empty ContainerRead. OpenedContainer closes the container on every
// return, including the early failures.
uint32_t ContainerApplication::readContainer(const std::string& name, ContainerRead* out,
                                             const char** failedStep) const {
  *out = ContainerRead{};
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  OpenedContainer container;
  if (const uint32_t rc = SKF_CALL(SKF_OpenContainer, app_, text.data(), container.out());
      rc != SAR_OK) {
    *failedStep = "--------->SKF_OpenContainer";
    return rc;
  }
  ULONG type = 0;
  if (const uint32_t rc = SKF_CALL(SKF_GetContainerType, container.get(), &type); rc != SAR_OK) {
    *failedStep = "--------->SKF_GetContainerType";
    return rc;
  }
  out->type = type;
  // For a type other than 1 or 2, only the type is recorded, the pairs stay unread, and the result
  // is still success.
  if (type != 1 && type != 2) return SAR_OK;
  // The signature pair first, then the exchange pair; a certificate is
  // read only for a pair whose public key was read.
  for (const uint32_t usage : {kUsageSignature, kUsageExchange}) {
    PairRead& pair = out->pairs[usage];
    const bool signing = usage == kUsageSignature;
    pair.keyRead = exportPublicKey(container.get(), signing, type, &pair.publicKeyBlob);
    if (pair.keyRead) pair.certRead = exportCertificate(container.get(), signing, &pair.certificate);
  }
  return SAR_OK;
}

}  // namespace halvex
