// The key manager's servers. The two host names are settings under the key
// manager's key in HKLM ("UpdateHost", "WebHost"; "localhost" when unset);
// ports, paths and queries are the product's.
#ifndef TESSMOOR_APP_TASKS_SERVERS_H
#define TESSMOOR_APP_TASKS_SERVERS_H

#include <string>
#include <string_view>

namespace tessmoor::app {

inline constexpr const char* kUpdateHostValue = "UpdateHost";
inline constexpr const char* kWebHostValue = "WebHost";

std::string UpdateHost();
std::string WebHost();

std::string UpdateConfigAddress(std::string_view updateHost);
std::string TrustedSiteListAddress(std::string_view updateHost);
// "%sproductCode=%s&logType=4&verNum=%s" from "/productWeb/versionLog?",
// "VELK_ZPH" and the version.
std::string StartupReportAddress(std::string_view updateHost, std::string_view version);
std::string DefaultWebPageAddress(std::string_view webHost);

}  // namespace tessmoor::app

#endif
