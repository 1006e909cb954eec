#include "app/script/device_call.h"

#include "foundation/support/code_page.h"
#include "velk/platform.h"

namespace tessmoor::script {

std::string Ansi(BSTR s) {
  if (s == nullptr) return {};
  return WideToCodePage(std::u16string_view(s, SysStringLen(s)), CodePage::Ansi).value_or(std::string());
}

HRESULT DialogFailure(app::PromptResult shown) {
  if (shown == app::PromptResult::Cancel) return Hr(KMR_CANCELLED);
  const uint32_t error = velk_get_last_error();
  return error != 0 ? static_cast<HRESULT>(error) : Hr(KMR_CANCELLED);
}

}  // namespace tessmoor::script
