// The main certificate window (dialog 108, modeless): the key list
// ("label(serial)" per device), the certificate list with six columns, and
// view, export, PIN change, online service, about and rescan. Closing it
// hides it. Messages, the save dialog, the PIN change dialog and the
// certificate view go through the prompter.
#ifndef TESSMOOR_APP_UI_VELK_SHOW_CERT_DLG_H
#define TESSMOOR_APP_UI_VELK_SHOW_CERT_DLG_H

#include "app/model/key_device.h"
#include "app/prompter/prompter.h"
#include "app/texts/km_texts.h"
#include "app/ui/velk_base_dlg.h"

#include <functional>
#include <memory>
#include <vector>

class QComboBox;
class QPushButton;
class QTreeWidget;

namespace tessmoor::app {

struct ShowCertDlgSetup {
  DeviceList* devices = nullptr;
  Prompter* prompter = nullptr;
  Language language = Language::English;
  std::u16string version;
  // Online service: hands the device to the message window (the web page).
  std::function<void(std::shared_ptr<KeyDevice>)> postWebPage;
};

class CVELKShowCertDlg : public CVELKBaseDlg {
 public:
  explicit CVELKShowCertDlg(ShowCertDlgSetup setup);

  // Refills the key list from the devices and selects the first.
  void RefreshKeyList();

  std::shared_ptr<KeyDevice> selectedDevice() const { return selected_; }

  // The buttons' work (also reached by their clicks).
  void OnView();
  void OnExport();
  void OnChangePin();
  void OnOnlineService();
  void OnAbout();
  void OnScan();

 private:
  void FillCertificates(int keyIndex);
  // The selected row's certificate; 113 or 129 shown when there is none.
  bool SelectedCertificate(std::shared_ptr<CX509Certificate>& cert, TextId readFailure);
  void Warn(TextId text);
  void ReportPinChange(KeyManagerResult result, uint32_t retries);

  ShowCertDlgSetup setup_;
  std::vector<std::shared_ptr<KeyDevice>> devices_;
  std::shared_ptr<KeyDevice> selected_;
  bool aboutOpen_ = false;
  QComboBox* keys_;
  QTreeWidget* certs_;
  QPushButton* scan_;
};

}  // namespace tessmoor::app

#endif
