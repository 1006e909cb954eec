// Opening the container a key object names, without ever creating one.
#include "device_common.h"
#include "operation_checks.h"
#include "session_containers.h"

#include <cstring>

namespace halvex {
namespace {
constexpr char kLogFile[] = "operation";
}  // namespace

// The caller's handle is closed first, so on any failure it holds nothing. On success it takes
// ownership of both the opened application and the container.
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
    // Copied because SKF_OpenContainer takes a non-const name.
    std::array<char, kContainerNameSize> name = key.containerName;
    rc = SKF_CALL(SKF_OpenContainer, app.get(), name.data(), &opened);
  }
  // A failure to open the application and a failure to open the container get the same mapping.
  if (rc != SAR_OK) return containerOpenFailure(rc);
  container->reset(app.release(), opened);
  return CKR_OK;
}

// SAR_CONTAINER_ERR, the container the key names being absent, becomes the key-handle error.
CK_RV containerOpenFailure(uint32_t rc) {
  HLOG_ERROR("------>CII_Kiv_OpenContainer", rc);
  if (rc == SAR_USER_NOT_LOGGED_IN) return CKR_USER_NOT_LOGGED_IN;
  if (rc == SAR_CONTAINER_ERR) return CKR_KEY_HANDLE_INVALID;
  return CKR_DEVICE_ERROR;
}

std::string containerNameOf(const KeyContext& key) {
  const auto& name = key.containerName;
  // strnlen stops at the array's end, so a name that fills the whole array without a terminator is
  // still bounded.
  return std::string(name.data(), ::strnlen(name.data(), name.size()));
}

CK_RV sessionKeyContainer(OPERATION_CTX& ctx, const KeyContext& key, HCONTAINER* container) {
  *container = nullptr;
  if (ctx.device == nullptr || ctx.containers == nullptr) {
    HLOG_ERROR("--------->Device handle is NULL", CKR_KEY_HANDLE_INVALID);
    return CKR_KEY_HANDLE_INVALID;
  }
  const uint32_t rc = ctx.containers->open(ctx.device, containerNameOf(key), container);
  return rc == SAR_OK ? CKR_OK : containerOpenFailure(rc);
}

}  // namespace halvex
