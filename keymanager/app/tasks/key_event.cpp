/*
 * Reacts to a token being inserted or removed: a tray balloon names the event and the token's
 * label. For an insertion of a listed device, the injected actions check its certificates and,
 * when the configured popup value is nonzero, open a web page.
 */
#include "app/tasks/key_event.h"

#include "app/tasks/web_page.h"
#include "foundation/support/log_settings.h"
#include "foundation/support/registry_values.h"
#include "foundation/support/trace.h"

namespace tessmoor::app {

std::u16string KeyEventText(const DeviceEvent& event, Language language) {
  // Any event type other than insertion gets the removal text.
  return FormatText(Text(event.type == kDeviceInserted ? IDS_KEY_INSERTED : IDS_KEY_REMOVED, language),
                    AnsiToWide(event.label, language));
}

KeyManagerResult HandleKeyEvent(const DeviceEvent* event, DeviceList* manager, Tray& tray, Language language,
                                const KeyEventActions& actions) {
  static constexpr const char* kTag = "CVELKApplication::HandleKeyEvent";
  KM_TRACE_BEGIN(kTag);
  if (event == nullptr) {
    KM_TRACE_ERROR(kTag, "lpEventParam is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  tray.Balloon(KeyEventText(*event, language), u"");
  if (event->type == kDeviceInserted && manager != nullptr) {
    const auto devices = manager->Devices();
    // An index outside the list or an empty slot skips the device actions, but the balloon has
    // already been shown; the shared_ptr copy keeps the device alive while the actions run.
    if (event->index < devices.size() && devices[event->index]) {
      const std::shared_ptr<KeyDevice> device = devices[event->index];
      if (actions.checkCertValid) actions.checkCertValid(device);
      uint32_t popup = 0;
      if (RegKey key = RegKey::Open(VELK_HKEY_LOCAL_MACHINE, kKeyManagerConfigKey)) {
        // A missing key or value reads as 0, so no page opens.
        popup = ReadDword(key.get(), kPopupValue).value_or(0);
      }
      if (popup != 0 && actions.openWebPage) actions.openWebPage(device);
    }
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

}  // namespace tessmoor::app
