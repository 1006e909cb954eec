// The device-information record an SKF device reads at connection, with
// the serial number of another maker's library put in where one is bound,
// and the serial number, label and manufacturer handed out of it.
#ifndef TESSMOOR_DEVICES_SKF_DEVICE_INFO_H
#define TESSMOOR_DEVICES_SKF_DEVICE_INFO_H

#include "devices/gm_device_proxy.h"
#include "foundation/support/result_codes.h"

#include <cstdint>

namespace tessmoor {

class SkfDeviceInfo {
 public:
  // Zeroes the record and fills it with SKF_GetDevInfo; then, when the
  // binding carries a serial-number helper that answers for `deviceName`,
  // replaces the serial number with at most 32 bytes of its answer.
  KeyManagerResult Read(const CGMDeviceProxy& proxy, DEVHANDLE device, const char* deviceName);

  // 32 bytes of the field and a terminator: a null buffer asks for 33, a
  // shorter one gives 0x81000009, else 32 is the length stored.
  KeyManagerResult GetSN(uint8_t* out, uint32_t* length) const;
  KeyManagerResult GetLabel(uint8_t* out, uint32_t* length) const;
  // The manufacturer text (read within its 64 bytes) with its terminator.
  KeyManagerResult GetManufacturer(uint8_t* out, uint32_t* length) const;

  uint32_t DevAuthAlgId() const { return m_info.DevAuthAlgId; }
  const DEVINFO& Record() const { return m_info; }

 private:
  DEVINFO m_info{};
};

}  // namespace tessmoor

#endif
