// Opening the container a key object names, without ever creating one.
#include "device_common.h"
#include "operation_checks.h"

namespace halvex {
namespace {
constexpr char kLogFile[] = "operation";
}  // namespace

CK_RV openKeyContainer(DEVHANDLE device, const KeyContext& key, ContainerHandle* container) {
  container->close();
  if (device == nullptr) {
    HLOG_ERROR("--------->Device handle is NULL", CKR_KEY_HANDLE_INVALID);
    return CKR_KEY_HANDLE_INVALID;
  }
  device::Application app(device);
  uint32_t rc = app.result();
  HCONTAINER opened = nullptr;
  if (rc == SAR_OK) {
    std::array<char, kContainerNameSize> name = key.containerName;
    rc = SKF_CALL(SKF_OpenContainer, app.get(), name.data(), &opened);
  }
  if (rc != SAR_OK) {
    HLOG_ERROR("------>CII_Kiv_OpenContainer", rc);
    if (rc == SAR_USER_NOT_LOGGED_IN) return CKR_USER_NOT_LOGGED_IN;
    if (rc == SAR_CONTAINER_ERR) return CKR_KEY_HANDLE_INVALID;
    return CKR_DEVICE_ERROR;
  }
  container->reset(app.release(), opened);
  return CKR_OK;
}

}  // namespace halvex
