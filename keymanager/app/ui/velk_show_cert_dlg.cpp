/*
 * Runs the main certificate window. RefreshKeyList copies the devices into devices_, so each key
 * list index is the same index there. A change of key calls FillCertificates, which sets selected_
 * and adds one row per certificate index. View and export read the certificate again from
 * selected_ by the current row through SelectedCertificate, while PIN change and online service
 * act on selected_. Every message goes through the prompter, which must be set before any action
 * that reports.
 */
#include "app/ui/velk_show_cert_dlg.h"

#include "app/tray/desktop_tray.h"
#include "app/ui/velk_about_dlg.h"
#include "app/ui/cert_export.h"
#include "app/ui/cert_fields.h"
#include "app/ui/km_widgets.h"
#include "foundation/support/trace.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <string.h>

namespace tessmoor::app {
namespace {

// Label and serial are each cut to at most 63 bytes before they are joined; for example, a
// 100-byte label keeps its first 63.
constexpr size_t kMaxKeyText = 63;

// These four results count as a wrong PIN and get the retries message; KMR_SKF_PIN_LOCKED is
// handled separately.
bool IsWrongPin(KeyManagerResult result) {
  return result == KMR_SKF_PIN_INCORRECT || result == KMR_SKF_PIN_INVALID || result == KMR_SKF_PIN_LEN_RANGE ||
         result == KMR_SKF_PIN_EXPIRED;
}

}  // namespace

CVELKShowCertDlg::CVELKShowCertDlg(ShowCertDlgSetup setup)
    : CVELKBaseDlg("108", setup.language, Q(IDS_WINDOW_TITLE, setup.language),
                   Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                       Qt::WindowCloseButtonHint),
      setup_(std::move(setup)) {
  const Language language = setup_.language;
  setWindowIcon(KeyManagerIcon());

  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel(Q(IDT_KEY_LABEL, language), this));
  keys_ = new QComboBox(this);
  keys_->setObjectName(QStringLiteral("1002"));
  keys_->setMinimumWidth(260);
  top->addWidget(keys_, 1);
  scan_ = new QPushButton(Q(IDT_SCAN, language), this);
  scan_->setObjectName(QStringLiteral("1010"));
  top->addWidget(scan_);
  layout->addLayout(top);

  certs_ = new QTreeWidget(this);
  certs_->setObjectName(QStringLiteral("1031"));
  certs_->setRootIsDecorated(false);
  certs_->setSelectionBehavior(QAbstractItemView::SelectRows);
  certs_->setSelectionMode(QAbstractItemView::SingleSelection);
  certs_->setHeaderLabels({Q(IDS_COLUMN_TYPE, language), Q(IDS_COLUMN_SUBJECT, language),
                           Q(IDS_COLUMN_ISSUER, language), Q(IDS_COLUMN_FROM, language), Q(IDS_COLUMN_TO, language),
                           Q(IDS_COLUMN_ATTRIBUTE, language)});
  // The columns' widths in pixels, the first left-, the others
  // centre-aligned; grid lines as a plain list draws them.
  const int widths[] = {60, 110, 77, 77, 77, 77};
  for (int c = 0; c < 6; ++c) {
    certs_->setColumnWidth(c, widths[c]);
    certs_->headerItem()->setTextAlignment(c, c == 0 ? Qt::AlignLeft : Qt::AlignHCenter);
  }
  certs_->setStyleSheet(QStringLiteral("QTreeView::item { border: 1px solid #d8d8d8; }"));
  layout->addWidget(certs_, 1);

  auto* buttons = new QHBoxLayout;
  auto addButton = [&](TextId text, const char* name, void (CVELKShowCertDlg::*slot)()) {
    auto* b = new QPushButton(Q(text, language), this);
    b->setObjectName(QString::fromLatin1(name));
    connect(b, &QPushButton::clicked, this, slot);
    buttons->addWidget(b);
    return b;
  };
  addButton(IDT_VIEW, "1032", &CVELKShowCertDlg::OnView);
  addButton(IDT_EXPORT, "1033", &CVELKShowCertDlg::OnExport);
  addButton(IDT_CHANGE_PIN, "1004", &CVELKShowCertDlg::OnChangePin);
  addButton(IDT_ONLINE, "1005", &CVELKShowCertDlg::OnOnlineService);
  addButton(IDT_ABOUT, "1006", &CVELKShowCertDlg::OnAbout);
  buttons->addStretch(1);
  auto* close = new QPushButton(Q(IDT_CLOSE, language), this);
  close->setObjectName(QStringLiteral("2"));
  // Close hides the window instead of rejecting it, so the window and its key list survive and can
  // be shown again.
  connect(close, &QPushButton::clicked, this, &QWidget::hide);
  buttons->addWidget(close);
  layout->addLayout(buttons);

  connect(scan_, &QPushButton::clicked, this, &CVELKShowCertDlg::OnScan);
  // Each key list change refills the certificates for the new index; RefreshKeyList blocks this
  // signal while it rebuilds.
  connect(keys_, &QComboBox::currentIndexChanged, this, &CVELKShowCertDlg::FillCertificates);
  resize(560, 320);
  RefreshKeyList();
}

void CVELKShowCertDlg::RefreshKeyList() {
  const Language language = setup_.language;
  // With no device list, the device vector is empty, so only the insert-key placeholder shows.
  devices_ = setup_.devices != nullptr ? setup_.devices->Devices() : std::vector<std::shared_ptr<KeyDevice>>{};
  selected_.reset();
  certs_->clear();
  // The blocker lasts to the end of the method, so neither clear, addItem nor setCurrentIndex
  // reaches FillCertificates; the explicit call below fills the list once for index 0.
  const QSignalBlocker block(keys_);
  keys_->clear();
  if (devices_.empty()) {
    // The placeholder has index 0 but no device, so FillCertificates(0) returns at once and
    // selected_ stays empty.
    keys_->addItem(Q(IDS_INSERT_KEY, language));
  } else {
    for (const auto& device : devices_) {
      std::string label = device->Label(), serial = device->SerialNumber();
      label.resize(std::min(label.size(), kMaxKeyText));
      serial.resize(std::min(serial.size(), kMaxKeyText));
      keys_->addItem(Q(AnsiToWide(label, language) + u"(" + AnsiToWide(serial, language) + u")"));
    }
  }
  keys_->setCurrentIndex(0);
  FillCertificates(0);
}

void CVELKShowCertDlg::FillCertificates(int keyIndex) {
  // Index -1 (a cleared list) or one past devices_, such as the placeholder's, leaves both
  // selected_ and the rows as they are.
  if (keyIndex < 0 || static_cast<size_t>(keyIndex) >= devices_.size()) return;
  selected_ = devices_[static_cast<size_t>(keyIndex)];
  certs_->clear();
  uint32_t count = 0;
  // A failed count leaves the new key selected with an empty certificate list.
  if (selected_->GetCertCount(count) != KMR_SUCCESS) return;
  for (uint32_t i = 0; i < count; ++i) {
    std::shared_ptr<CX509Certificate> cert;
    QStringList columns;
    if (selected_->GetCertObj(i, cert) == KMR_SUCCESS && cert) {
      for (const std::u16string& text : CertificateRow(*cert, setup_.language)) columns << Q(text);
    } else {
      // The row stays, so rows keep matching certificate indexes.
      columns << QString() << QString() << QString() << QString() << QString() << QString();
    }
    auto* item = new QTreeWidgetItem(columns);
    // Column 0 keeps the default left alignment, matching its header.
    for (int c = 1; c < 6; ++c) item->setTextAlignment(c, Qt::AlignHCenter);
    certs_->addTopLevelItem(item);
  }
}

void CVELKShowCertDlg::Warn(TextId text) {
  setup_.prompter->Message(Text(text, setup_.language), Text(IDS_INFO, setup_.language), BoxIcon::Warning,
                           BoxButtons::Ok);
}

bool CVELKShowCertDlg::SelectedCertificate(std::shared_ptr<CX509Certificate>& cert, TextId readFailure) {
  if (!selected_) {
    Warn(IDS_SELECT_KEY);
    return false;
  }
  QTreeWidgetItem* item = certs_->currentItem();
  // currentItem can stay set after the selection is cleared, so the item must also be selected.
  if (item == nullptr || !item->isSelected()) {
    Warn(IDS_SELECT_CERT);
    return false;
  }
  const int row = certs_->indexOfTopLevelItem(item);
  // The certificate is fetched from the device again by row number. This works only because
  // FillCertificates adds a row for every index, even one that failed to read.
  if (row < 0 || selected_->GetCertObj(static_cast<uint32_t>(row), cert) != KMR_SUCCESS || !cert) {
    setup_.prompter->Message(Text(readFailure, setup_.language), Text(IDS_ERROR, setup_.language), BoxIcon::Error,
                             BoxButtons::Ok);
    return false;
  }
  return true;
}

void CVELKShowCertDlg::OnView() {
  std::shared_ptr<CX509Certificate> cert;
  if (SelectedCertificate(cert, IDS_GET_CERT_FAILED)) setup_.prompter->ShowCertificate(cert);
}

void CVELKShowCertDlg::OnExport() {
  std::shared_ptr<CX509Certificate> cert;
  if (SelectedCertificate(cert, IDS_EXPORT_FAILED)) ExportCertificate(cert, *setup_.prompter, setup_.language);
}

void CVELKShowCertDlg::OnChangePin() {
  if (!selected_) {
    Warn(IDS_SELECT_KEY);
    return;
  }
  // The device stays alive for the dialog's time even when a refresh drops it.
  const std::shared_ptr<KeyDevice> device = selected_;
  std::string oldPin, newPin;
  if (setup_.prompter->AskPinChange(oldPin, newPin) != PromptResult::Ok) return;
  uint32_t retries = 0;
  const KeyManagerResult result = device->ChangePIN(1, oldPin, newPin, retries);
  // The PINs are wiped right after the call, whatever it returned, before the result is reported.
  explicit_bzero(oldPin.data(), oldPin.size());
  explicit_bzero(newPin.data(), newPin.size());
  ReportPinChange(result, retries);
}

void CVELKShowCertDlg::ReportPinChange(KeyManagerResult result, uint32_t retries) {
  const Language language = setup_.language;
  Prompter& prompter = *setup_.prompter;
  if (result == KMR_SUCCESS) {
    prompter.Message(Text(IDS_CHANGE_PIN_SUCCESS, language), Text(IDS_INFO, language), BoxIcon::Information,
                     BoxButtons::Ok);
  } else if (IsWrongPin(result)) {
    // Wrong-PIN and locked messages use the zh texts in any language. Zero retries gives the
    // unknown-count text; otherwise the count is formatted into kPinWrongLeft, for example 3.
    prompter.Message(retries > 0 ? FormatNumber(zh::kPinWrongLeft, retries) : std::u16string(zh::kPinWrongUnknown),
                     zh::kErrorCaption, BoxIcon::Error, BoxButtons::Ok);
  } else if (result == KMR_SKF_PIN_LOCKED) {
    prompter.Message(zh::kPinLocked, zh::kErrorCaption, BoxIcon::Error, BoxButtons::Ok);
  } else {
    // Any other failure shows IDS_CHANGE_PIN_FAILED with IDS_OLD_PIN_WRONG as the caption.
    prompter.Message(Text(IDS_CHANGE_PIN_FAILED, language), Text(IDS_OLD_PIN_WRONG, language), BoxIcon::Error,
                     BoxButtons::Ok);
  }
}

void CVELKShowCertDlg::OnOnlineService() {
  if (!selected_) {
    Warn(IDS_SELECT_KEY);
    return;
  }
  // With an empty postWebPage, the click does nothing once the key check passes.
  if (setup_.postWebPage) setup_.postWebPage(selected_);
}

void CVELKShowCertDlg::OnAbout() {
  // exec runs a nested event loop, so a second call while the box is open returns here instead of
  // opening another box.
  if (aboutOpen_) return;
  aboutOpen_ = true;
  CVELKAboutDlg about(setup_.language, setup_.version);
  about.exec();
  aboutOpen_ = false;
}

void CVELKShowCertDlg::OnScan() {
  // The button is disabled only while Rescan runs; this method does not refill the key list
  // itself.
  scan_->setEnabled(false);
  if (setup_.devices != nullptr) setup_.devices->Rescan();
  scan_->setEnabled(true);
}

}  // namespace tessmoor::app
