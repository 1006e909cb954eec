// The certificate authority's web page for a token: its address carries
// "?velk=" and the Base64 text of the token's signature certificates
// ("{certNum=...,keyNum=...,date=...}" entries). Opened with the desktop's
// handler through an opener that tests replace.
#ifndef TESSMOOR_APP_TASKS_WEB_PAGE_H
#define TESSMOOR_APP_TASKS_WEB_PAGE_H

#include "app/model/key_device.h"
#include "app/texts/km_texts.h"

#include <cstdint>
#include <ctime>
#include <string>

namespace tessmoor::app {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // 0 when the handler started.
  virtual int Open(const std::string& url) = 0;
};

// xdg-open, started without a shell.
class DesktopOpener : public UrlOpener {
 public:
  int Open(const std::string& url) override;
};

inline constexpr const char* kPopupValue = "VELKPOPUP";
inline constexpr const char* kWebPageValue = "VELKURL";
inline constexpr size_t kMaxWebPageAddress = 2047;

// The entries of the device's signature certificates, in the system's ANSI
// code page's reading of the serial number, as UTF-8; empty when none.
std::string WebPageEntries(KeyDevice& device, std::time_t now, Language language);

// "VELKURL" (the default page when missing or empty).
std::string WebPageBase();

// 1 when the page was opened or nothing had to be opened, 0 for no device
// or a missing settings key.
int PostIE(KeyDevice* device, UrlOpener& opener, std::time_t now, Language language);

}  // namespace tessmoor::app

#endif
