/*
 * Builds the text of a token's certificates, encodes it into the web page address and opens that
 * address through a UrlOpener. PostIE checks the device and the settings key, gets the text from
 * WebPageEntries, Base64-encodes it and appends it to WebPageBase.
 */
#include "app/tasks/web_page.h"

#include "app/tasks/servers.h"
#include "app/update/update_file_info.h"
#include "foundation/support/base64.h"
#include "foundation/support/log_settings.h"
#include "foundation/support/registry_values.h"
#include "foundation/support/trace.h"
#include "process/spawn.h"

namespace tessmoor::app {

int DesktopOpener::Open(const std::string& url) { return velk::process::OpenWithDesktop(url); }

// Lists only certificates whose key usage reads exactly 1 and whose serial can be read; others are
// skipped silently, and a failed count gives an empty text.
std::string WebPageEntries(KeyDevice& device, std::time_t now, Language language) {
  static constexpr const char* kTag = "CVELKApplication::PostIE";
  uint32_t count = 0;
  if (const KeyManagerResult result = device.GetCertCount(count); result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "GetCertCount() failed! ulRes=0x%x", result);
    return {};
  }
  const std::string keyNum = update::ToUtf8(AnsiToWide(device.SerialNumber(), language));
  std::string list;
  for (uint32_t i = 0; i < count; ++i) {
    std::shared_ptr<CX509Certificate> cert;
    if (device.GetCertObj(i, cert) != KMR_SUCCESS || !cert) continue;
    uint32_t usage = 0;
    if (cert->get_KeyUsage(&usage) != KMR_SUCCESS || usage != 1) continue;
    // The buffer is zeroed and one element longer than the length passed, so a terminator always
    // follows the serial.
    char16_t serial[257] = {};
    uint32_t length = 256;  // room for the terminator after it
    if (cert->get_SN(serial, &length) != KMR_SUCCESS) continue;
    // The text ends at its terminator (the length is the buffer's).
    const std::u16string_view certNum(serial, std::char_traits<char16_t>::length(serial));
    list += "{certNum=" + update::ToUtf8(certNum) + ",keyNum=" + keyNum +
            ",date=" + std::to_string(static_cast<int64_t>(now)) + "}";
    // As the page expects: no ";" after the last certificate, and none at
    // all for a token of exactly two.
    if (i + 1 != count && count != 2) list += ";";
  }
  return list;
}

std::string WebPageBase() {
  if (RegKey key = RegKey::Open(VELK_HKEY_LOCAL_MACHINE, kKeyManagerConfigKey)) {
    if (auto url = ReadString(key.get(), kWebPageValue); url && !url->empty()) return *url;
  }
  return DefaultWebPageAddress(WebHost());
}

int PostIE(KeyDevice* device, UrlOpener& opener, std::time_t now, Language language) {
  static constexpr const char* kTag = "CVELKApplication::PostIE";
  KM_TRACE_BEGIN(kTag);
  if (device == nullptr) {
    KM_TRACE_ERROR(kTag, "pSelDevice is NULL!");
    return 0;
  }
  RegKey key = RegKey::Open(VELK_HKEY_LOCAL_MACHINE, kKeyManagerConfigKey);
  if (!key) {
    KM_TRACE_ERROR(kTag, "RegOpenKeyEx() failed! hr = 0x%x", 2u);
    return 0;
  }
  const std::string list = WebPageEntries(*device, now, language);
  // An empty list still counts as done (1), as does an address over kMaxWebPageAddress; only a
  // missing device or settings key gives 0.
  if (list.empty()) return 1;
  const std::string encoded =
      Base64Encode(std::span(reinterpret_cast<const uint8_t*>(list.data()), list.size()));
  const std::string address = WebPageBase() + "?velk=" + encoded;
  if (address.size() > kMaxWebPageAddress) {
    // A cut address would carry a broken list; the page is not opened.
    KM_TRACE_ERROR(kTag, "The url is too long! length=%zu", address.size());
    return 1;
  }
  // An opener error is only logged, and the return is still 1.
  if (const int rc = opener.Open(address); rc != 0) KM_TRACE_ERROR(kTag, "xdg-open failed! error=%d", rc);
  KM_TRACE_END(kTag);
  return 1;
}

}  // namespace tessmoor::app
