// CHaiTaiKeyApi: the serial-number library of another token maker, loaded by
// path and shared by every binding that names the same path.
#ifndef TESSMOOR_DEVICES_SERIAL_HELPER_H
#define TESSMOOR_DEVICES_SERIAL_HELPER_H

#include "foundation/support/result_codes.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tessmoor {

class CHaiTaiKeyApi {
 public:
  using ConnectFn = uint32_t (*)(const char* deviceName, void** connection);
  using DisconnectFn = uint32_t (*)(void* connection);
  using ReadDsnFn = uint32_t (*)(void* connection, uint8_t* out, uint32_t* length);

  // The instance for `path` (exact, case-sensitive match) with one more
  // reference, or a newly loaded one; null for an empty path or a library
  // that does not load.
  static CHaiTaiKeyApi* GetInstance(const char* path);
  // Drops one reference; the last one unloads the library.
  void Release();

  // The device's serial number. A null buffer reports 32.
  KeyManagerResult ReadDSN(const char* deviceName, uint8_t* out, uint32_t* length);

  const std::string& Path() const { return m_path; }
  // Instances alive in the process (for the stop and the tests).
  static size_t InstanceCount();

  CHaiTaiKeyApi(const CHaiTaiKeyApi&) = delete;
  CHaiTaiKeyApi& operator=(const CHaiTaiKeyApi&) = delete;

 private:
  friend struct std::default_delete<CHaiTaiKeyApi>;
  CHaiTaiKeyApi() = default;
  ~CHaiTaiKeyApi();
  KeyManagerResult Load(const char* path);
  void Unload();

  void* m_module = nullptr;
  std::string m_path;
  uint32_t m_references = 0;
  ConnectFn m_connect = nullptr;
  DisconnectFn m_disconnect = nullptr;
  ReadDsnFn m_readDsn = nullptr;
};

}  // namespace tessmoor

#endif
