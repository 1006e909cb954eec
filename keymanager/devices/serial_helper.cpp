/*
 * Loads another maker's serial-number library by path and keeps one loaded instance per path,
 * shared through a process-wide registry with reference counts. GetInstance either adds a
 * reference to the instance whose path matches or loads a new one under the registry lock. Release
 * drops a reference, and the last one deletes the instance, whose destructor frees the library.
 * ReadDSN connects to a named device through the library's entry points, reads the serial number
 * and disconnects.
 */
#include "devices/serial_helper.h"

#include "devices/length_rule.h"
#include "foundation/support/trace.h"
#include "velk/platform.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace tessmoor {
namespace {

// Every live instance; changed only under the lock.
struct Registry {
  std::mutex lock;
  std::vector<CHaiTaiKeyApi*> instances;
};

// A function-local static builds the registry on first use, whatever the order in which files'
// statics are initialized.
Registry& Instances() {
  static Registry registry;
  return registry;
}

}  // namespace

CHaiTaiKeyApi* CHaiTaiKeyApi::GetInstance(const char* path) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  Registry& registry = Instances();
  std::lock_guard lock(registry.lock);
  for (CHaiTaiKeyApi* instance : registry.instances) {
    if (instance->m_path == path) {
      ++instance->m_references;
      return instance;
    }
  }
  // Loading runs under the registry lock, so two callers naming the same new path cannot both load
  // it; on failure the unique_ptr deletes the instance, and its destructor unloads anything
  // already loaded.
  std::unique_ptr<CHaiTaiKeyApi> instance(new CHaiTaiKeyApi());
  if (instance->Load(path) != KMR_SUCCESS) return nullptr;
  instance->m_references = 1;
  registry.instances.push_back(instance.get());
  return instance.release();
}

void CHaiTaiKeyApi::Release() {
  Registry& registry = Instances();
  {
    std::lock_guard lock(registry.lock);
    // A count already at zero returns without touching the registry; otherwise the instance leaves
    // the registry only when its count reaches zero.
    if (m_references == 0 || --m_references > 0) return;
    std::erase(registry.instances, this);
  }
  // The delete runs after the lock is released, so the library is freed outside the registry lock.
  std::unique_ptr<CHaiTaiKeyApi> last(this);
}

size_t CHaiTaiKeyApi::InstanceCount() {
  Registry& registry = Instances();
  std::lock_guard lock(registry.lock);
  return registry.instances.size();
}

CHaiTaiKeyApi::~CHaiTaiKeyApi() { Unload(); }

void CHaiTaiKeyApi::Unload() {
  // Clearing the entry points along with the module makes ReadDSN's null checks report the library
  // as absent once it is freed.
  if (m_module != nullptr) velk_library_free(m_module);
  m_module = nullptr;
  m_connect = nullptr;
  m_disconnect = nullptr;
  m_readDsn = nullptr;
}

KeyManagerResult CHaiTaiKeyApi::Load(const char* path) {
  static constexpr const char* kTag = "CHaiTaiKeyApi::Load";
  Unload();
  m_module = velk_library_load(path);
  if (m_module == nullptr) {
    const uint32_t error = velk_get_last_error();
    KM_TRACE_ERROR(kTag, "LoadLibraryA() failed! ulRes=0x%x", error);
    // A zero system error still yields a failure code.
    return error != 0 ? error : KMR_FAILED;
  }
  // Missing symbols stay null: ReadDSN requires connect and read, while disconnect is optional.
  m_connect = reinterpret_cast<ConnectFn>(velk_library_symbol(m_module, "HSConnectDev"));
  m_disconnect = reinterpret_cast<DisconnectFn>(velk_library_symbol(m_module, "HSDisconnectDev"));
  m_readDsn = reinterpret_cast<ReadDsnFn>(velk_library_symbol(m_module, "HSReadDSN"));
  m_path = path;
  return KMR_SUCCESS;
}

KeyManagerResult CHaiTaiKeyApi::ReadDSN(const char* deviceName, uint8_t* out, uint32_t* length) {
  static constexpr const char* kTag = "CHaiTaiKeyApi::ReadDSN";
  if (m_connect == nullptr || m_readDsn == nullptr) return KMR_MISSING_STATE;
  if (deviceName == nullptr || deviceName[0] == '\0' || length == nullptr) return KMR_BAD_ARGUMENT;
  if (out == nullptr) return *CheckOutLength(LengthLog{}, 32, out, length);
  void* connection = nullptr;
  const uint32_t connected = m_connect(deviceName, &connection);
  if (connected != 0 || connection == nullptr) {
    KM_TRACE_ERROR(kTag, "HSConnectDev() failed! ulRes=0x%x", connected);
    return KMR_FAILED;
  }
  const uint32_t read = m_readDsn(connection, out, length);
  // Disconnects before checking the read result, so the connection is closed on success and
  // failure alike.
  if (m_disconnect != nullptr) m_disconnect(connection);
  if (read != 0) {
    KM_TRACE_ERROR(kTag, "HSReadDSN() failed! ulRes=0x%x", read);
    return KMR_FAILED;
  }
  return KMR_SUCCESS;
}

}  // namespace tessmoor
