/*
 * Keeps one DEVINFO record read from the token and hands its serial number, label and manufacturer
 * out as terminated byte strings. Every getter goes through CheckOutLength. Read must come first:
 * the getters only copy from the record it leaves, which is zero wherever nothing was filled in.
 */
#include "devices/skf_device_info.h"

#include "devices/serial_helper.h"
#include "devices/length_rule.h"
#include "devices/skf_error.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tessmoor {
namespace {

KeyManagerResult CopyField(const char* field, uint32_t size, uint8_t* out, uint32_t* length) {
  // CheckOutLength answers for a null buffer or one shorter than size + 1. Then the whole fixed
  // field is copied, including any bytes after an inner terminator, and the stored length leaves
  // out the terminator.
  if (const auto answered = CheckOutLength(LengthLog{}, size + 1, out, length)) return *answered;
  std::memcpy(out, field, size);
  out[size] = 0;
  *length = size;
  return KMR_SUCCESS;
}

}  // namespace

KeyManagerResult SkfDeviceInfo::Read(const CGMDeviceProxy& proxy, DEVHANDLE device,
                                     const char* deviceName) {
  m_info = DEVINFO{};
  const ULONG rc = proxy.Call(&SkfEntryPoints::SKF_GetDevInfo, device, &m_info);
  if (rc != SAR_OK) return ConvertSkfError(rc);

  // Having no helper, or a helper that fails, still counts as success: the serial number from
  // SKF_GetDevInfo stays as it was.
  CHaiTaiKeyApi* helper = proxy.SerialHelper();
  if (helper == nullptr) return KMR_SUCCESS;
  std::array<uint8_t, 64> serial{};
  uint32_t offered = serial.size();
  uint32_t reported = offered;
  if (helper->ReadDSN(deviceName, serial.data(), &reported) != KMR_SUCCESS) return KMR_SUCCESS;
  // The three-way min bounds the copy by the field, the buffer and the reported length. For
  // example, a reported 12 copies 12 bytes, and the memset leaves the rest of the field zero.
  const size_t n = std::min<size_t>({sizeof m_info.SerialNumber, offered, reported});
  std::memset(m_info.SerialNumber, 0, sizeof m_info.SerialNumber);
  std::memcpy(m_info.SerialNumber, serial.data(), n);
  return KMR_SUCCESS;
}

KeyManagerResult SkfDeviceInfo::GetSN(uint8_t* out, uint32_t* length) const {
  return CopyField(m_info.SerialNumber, sizeof m_info.SerialNumber, out, length);
}

KeyManagerResult SkfDeviceInfo::GetLabel(uint8_t* out, uint32_t* length) const {
  return CopyField(m_info.Label, sizeof m_info.Label, out, length);
}

KeyManagerResult SkfDeviceInfo::GetManufacturer(uint8_t* out, uint32_t* length) const {
  if (length == nullptr) return KMR_BAD_ARGUMENT;
  // strnlen stops at the field's size, so a manufacturer that fills all of its bytes still works.
  // Unlike CopyField, the stored length counts the terminator: "ABC" needs and stores 4.
  const size_t text = strnlen(m_info.Manufacturer, sizeof m_info.Manufacturer);
  const uint32_t needed = static_cast<uint32_t>(text + 1);
  if (const auto answered = CheckOutLength(LengthLog{}, needed, out, length)) return *answered;
  std::memcpy(out, m_info.Manufacturer, text);
  out[text] = 0;
  *length = needed;
  return KMR_SUCCESS;
}

}  // namespace tessmoor
