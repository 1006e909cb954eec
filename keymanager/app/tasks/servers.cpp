/*
 * Reads a host name from the key manager's HKLM settings key and builds the update server and web
 * page addresses around it. Callers fetch UpdateHost or WebHost once and pass the result to the
 * address builders, so one registry read can serve several addresses.
 */
#include "app/tasks/servers.h"

#include "foundation/support/log_settings.h"
#include "foundation/support/registry_values.h"

namespace tessmoor::app {
namespace {

std::string Host(const char* value) {
  // A missing key, a missing value and an empty string all fall through to the default host.
  if (RegKey key = RegKey::Open(VELK_HKEY_LOCAL_MACHINE, kKeyManagerConfigKey)) {
    if (auto text = ReadString(key.get(), value); text && !text->empty()) return *text;
  }
  return "localhost";
}

std::string UpdateServer(std::string_view host) { return "http://" + std::string(host) + ":10086"; }

}  // namespace

std::string UpdateHost() { return Host(kUpdateHostValue); }
std::string WebHost() { return Host(kWebHostValue); }

std::string UpdateConfigAddress(std::string_view updateHost) {
  return UpdateServer(updateHost) + "/productWeb/package/VELK_ZPH/UpdateConfig.xml";
}

std::string TrustedSiteListAddress(std::string_view updateHost) {
  return UpdateServer(updateHost) + "/productWeb/package/VELK_ZPH/DN.xml";
}

std::string StartupReportAddress(std::string_view updateHost, std::string_view version) {
  return UpdateServer(updateHost) + "/productWeb/versionLog?" + "productCode=VELK_ZPH&logType=4&verNum=" +
         std::string(version);
}

std::string DefaultWebPageAddress(std::string_view webHost) {
  return "http://" + std::string(webHost) + ":11113/velkClient/index.htm";
}

}  // namespace tessmoor::app
