/*
 * Builds dialog 102 and drives the update as a chain of engine steps. The constructor takes the
 * configuration address and current version from the command line or from the setup, starts the
 * update thread, and starts the check when a command line was given. OnEngineStep runs on the
 * update thread: it copies each step and queues it to onStep on the GUI thread. The check result
 * fills the list and asks the user; file start, progress and download done update the rows and
 * bars; a successful download starts the copy; and copy done reports the result or offers the
 * installer. busy_ keeps Check and Start disabled while a request runs, and Exit stays disabled
 * from the start of the download to the end of the copy.
 */
#include "ui/brevlift_dialog.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMetaObject>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <ctime>

#include "app/update/check_time.h"
#include "ui/brevlift_pictures.h"
#include "version/product_version.h"

namespace brevlift {
namespace {

// The length is passed explicitly, so no terminator is needed.
QString Q(const std::u16string& text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// File names from the engine match rows regardless of case, so "Setup" finds the row "setup".
bool SameName(const QString& a, const std::u16string& b) {
  return a.compare(Q(b), Qt::CaseInsensitive) == 0;
}

// This is the fifth of the five header columns.
constexpr int kStatusColumn = 4;

// Group box 1001, with the header picture stretched over it from 5 pixels
// below its top edge.
class HeaderBox : public QGroupBox {
 public:
  // The fixed height is 5 plus the picture's height; for the 48-pixel header that is 53. This
  // leaves the whole picture room below the offset.
  HeaderBox(QPixmap picture, QWidget* parent) : QGroupBox(parent), picture_(std::move(picture)) {
    setObjectName(QStringLiteral("1001"));
    setFixedHeight(kPictureTop + picture_.height());
  }

 protected:
  // The frame is painted first and the picture over it. drawPixmap into a rectangle scales the
  // picture, so its width follows the box while its height, given the fixed box height, stays its
  // own.
  void paintEvent(QPaintEvent* event) override {
    QGroupBox::paintEvent(event);
    if (picture_.isNull()) return;
    QPainter painter(this);
    painter.drawPixmap(rect().adjusted(0, kPictureTop, 0, 0), picture_);
  }

 private:
  static constexpr int kPictureTop = 5;
  QPixmap picture_;
};

}  // namespace

// The object names set here are the ids by which the tests find the widgets.
BrevliftDialog::BrevliftDialog(DialogSetup setup) : setup_(std::move(setup)) {
  const Language lang = setup_.language;
  setObjectName(QStringLiteral("102"));
  setWindowTitle(Text(kCaption, lang));
  setWindowIcon(BrevliftIcon());
  auto* header = new HeaderBox(HeaderPicture(), this);

  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("1002"));
  list_->setRootIsDecorated(false);
  list_->setHeaderLabels({Text(kColumnIndex, lang), Text(kColumnName, lang),
                          Text(kColumnVersion, lang), Text(kColumnSize, lang),
                          Text(kColumnStatus, lang)});
  // The five widths add up to 340 pixels.
  const int widths[] = {40, 120, 60, 60, 60};
  for (int i = 0; i < 5; ++i) list_->setColumnWidth(i, widths[i]);

  fileBar_ = new QProgressBar(this);
  fileBar_->setObjectName(QStringLiteral("1003"));
  allBar_ = new QProgressBar(this);
  allBar_->setObjectName(QStringLiteral("1004"));
  filePercent_ = new QLabel(QStringLiteral("0%"), this);
  filePercent_->setObjectName(QStringLiteral("1005"));
  allPercent_ = new QLabel(QStringLiteral("0%"), this);
  allPercent_->setObjectName(QStringLiteral("1006"));
  // Text inside the bars is hidden because the percentages are shown in labels 1005 and 1006.
  for (QProgressBar* bar : {fileBar_, allBar_}) {
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
  }

  check_ = new QPushButton(Text(kCheckButton, lang), this);
  check_->setObjectName(QStringLiteral("1000"));
  start_ = new QPushButton(Text(kStartButton, lang), this);
  start_->setObjectName(QStringLiteral("1007"));
  exit_ = new QPushButton(Text(kExitButton, lang), this);
  exit_->setObjectName(QStringLiteral("1"));
  auto* about = new QPushButton(QStringLiteral("?"), this);
  about->setObjectName(QStringLiteral("16"));
  // The '&' is a menu mnemonic marker and is removed for the tooltip.
  about->setToolTip(Text(kAboutMenu, lang).remove(QLatin1Char('&')));

  auto* bars = new QGridLayout;
  bars->addWidget(fileBar_, 0, 0);
  bars->addWidget(filePercent_, 0, 1);
  bars->addWidget(allBar_, 1, 0);
  bars->addWidget(allPercent_, 1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(about);
  buttons->addStretch();
  buttons->addWidget(check_);
  buttons->addWidget(start_);
  buttons->addWidget(exit_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(header);
  layout->addWidget(list_);
  layout->addLayout(bars);
  layout->addLayout(buttons);
  resize(420, 370);

  // The lambdas drop clicked's bool argument.
  connect(check_, &QPushButton::clicked, this, [this] { checkUpdate(); });
  connect(start_, &QPushButton::clicked, this, [this] { startDownload(); });
  connect(exit_, &QPushButton::clicked, this, [this] { reject(); });
  connect(about, &QPushButton::clicked, this, [this] { showAbout(); });

  std::u16string appFile = u"tessmoor";
  // Without a command line, the version comes from the program folder's "tessmoor" file. The
  // thread is started, but no check runs until the button is clicked.
  if (!setup_.commandLine) {
    configAddress_ = setup_.defaultConfigAddress;
    const std::string program =
        tessmoor::update::ToUtf8(setup_.programFolder) + "tessmoor";
    currentVersion_ = tessmoor::update::FromUtf8(velk::version::ReadProductVersion(program));
    // Only a return of 1 counts as started. Otherwise ready_ stays false, and checkUpdate and
    // startDownload do nothing.
    ready_ = thread_.Start(appFile, &BrevliftDialog::OnEngineStep, this) == 1;
  } else if (auto request = ParseCommandLine(*setup_.commandLine)) {
    appFile = request->appFile;
    configAddress_ = request->configAddress;
    currentVersion_ = request->currentVersion;
    setup_.programFolder = WithSlash(request->programFolder);
    ready_ = thread_.Start(appFile, &BrevliftDialog::OnEngineStep, this) == 1;
    // The check starts at once only when the thread started.
    if (ready_) checkUpdate();
  } else {
    // Not the four fields the key manager passes: say so and check nothing.
    QMetaObject::invokeMethod(this, [this] {
      message(kCheckFailed, kErrorCaption, QMessageBox::Critical, false);
    }, Qt::QueuedConnection);
  }
  // Start is disabled until a check has filled the list.
  start_->setEnabled(false);
}

// The thread is stopped in the destructor body, which runs before the members and child widgets
// are destroyed.
BrevliftDialog::~BrevliftDialog() { thread_.Stop(); }

// For FILE_START and COPY_DONE, value2 points to a null-terminated UTF-16 string. The string is
// copied into text and value2 is zeroed, so the queued call carries no pointer into the engine's
// memory.
uint32_t BrevliftDialog::OnEngineStep(uint32_t step, uint32_t value1, uintptr_t value2,
                                      void* user) {
  auto* dialog = static_cast<BrevliftDialog*>(user);
  Step copy{step, value1, value2, {}};
  if (step == tessmoor::update::UPDATE_STEP_FILE_START ||
      step == tessmoor::update::UPDATE_STEP_COPY_DONE) {
    if (const auto* text = reinterpret_cast<const char16_t*>(value2)) copy.text = text;
    copy.value2 = 0;
  }
  // The copy is captured by value and runs in the dialog's thread.
  QMetaObject::invokeMethod(dialog, [dialog, copy] { dialog->onStep(copy); },
                            Qt::QueuedConnection);
  return 0;  // the download is never cancelled from here
}

// Steps with other numbers are ignored.
void BrevliftDialog::onStep(const Step& step) {
  using namespace tessmoor::update;
  switch (step.step) {
    case UPDATE_STEP_CHECK_RESULT: onCheckResult(step); break;
    case UPDATE_STEP_FILE_START: onFileStart(step.text); break;
    case UPDATE_STEP_PROGRESS:
      // value2 carries the overall percentage, and value1 carries the current file's.
      setProgress(step.value1, static_cast<uint32_t>(step.value2));
      break;
    case UPDATE_STEP_DOWNLOAD_DONE: onDownloadDone(step.value1); break;
    case UPDATE_STEP_COPY_DONE: onCopyDone(step.value1, step.text); break;
    default: break;
  }
}

// Nothing happens without a started thread, while a request is running, or when the address or
// version is empty.
void BrevliftDialog::checkUpdate() {
  if (!ready_ || busy_ || configAddress_.empty() || currentVersion_.empty()) return;
  setBusy(true);
  thread_.CheckUpdate(configAddress_, currentVersion_);
}

// Nothing happens while the list is empty.
void BrevliftDialog::startDownload() {
  if (!ready_ || busy_ || list_->topLevelItemCount() == 0) return;
  setBusy(true);
  exit_->setEnabled(false);
  thread_.DownUpdateFiles(setup_.programFolder, setup_.windowsFolder, setup_.downloadFolder);
}

void BrevliftDialog::setBusy(bool busy) {
  busy_ = busy;
  check_->setEnabled(!busy);
  // Start is enabled only when the dialog is idle and the list has rows.
  start_->setEnabled(!busy && list_->topLevelItemCount() > 0);
}

// A nonzero value1 means the check failed. A value2 of 0 means no update, which records the time.
// Otherwise value2 picks the question: 2 asks the forced question and any other value the plain
// one.
void BrevliftDialog::onCheckResult(const Step& step) {
  setBusy(false);
  if (step.value1 != 0) {
    message(kCheckFailed, kErrorCaption, QMessageBox::Critical, false);
    return;
  }
  if (step.value2 == 0) {
    tessmoor::update::RecordUpdateCheckTime(std::time(nullptr));
    message(kLatest, kInfoCaption, QMessageBox::Warning, false);
    return;
  }
  // The list is rebuilt from the engine's file list, numbered from 0, with every status set to
  // Wait.
  list_->clear();
  tessmoor::update::UpdateFileList files;
  thread_.GetUpdateFiles(files);
  for (size_t i = 0; i < files.size(); ++i) {
    auto* row = new QTreeWidgetItem(list_);
    row->setText(0, QString::number(i));
    row->setText(1, Q(files[i].Name));
    row->setText(2, Q(files[i].Version));
    row->setText(3, QString::number(files[i].Size));
    row->setText(kStatusColumn, Text(kWait, setup_.language));
    for (int c : {0, 2, 3, 4}) row->setTextAlignment(c, Qt::AlignCenter);
  }
  start_->setEnabled(list_->topLevelItemCount() > 0);
  const TextId question = step.value2 == 2 ? kAskForced : kAskUpdate;
  // TextId(0) gives the box no caption. Answering Yes downloads at once; answering No leaves the
  // list filled and Start enabled.
  if (message(question, TextId(0), QMessageBox::Question, true) == QMessageBox::Yes) {
    startDownload();
  }
}

// Only the first row with a matching name changes, and an unknown name changes nothing.
void BrevliftDialog::setStatus(const std::u16string& name, TextId status) {
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = list_->topLevelItem(i);
    if (SameName(row->text(1), name)) {
      row->setText(kStatusColumn, Text(status, setup_.language));
      return;
    }
  }
}

// An empty name is ignored. Otherwise the previous file is marked Down and the file bar is reset.
void BrevliftDialog::onFileStart(const std::u16string& name) {
  if (name.empty()) return;
  if (!currentFile_.empty()) setStatus(currentFile_, kDown);
  setStatus(name, kDownloading);
  currentFile_ = name;
  fileBar_->setValue(0);
  filePercent_->setText(QStringLiteral("0%"));
}

// The bars hold 0 to 100, while the labels show the raw numbers.
void BrevliftDialog::setProgress(uint32_t file, uint32_t all) {
  fileBar_->setValue(static_cast<int>(file));
  allBar_->setValue(static_cast<int>(all));
  filePercent_->setText(QString::number(file) + QLatin1Char('%'));
  allPercent_->setText(QString::number(all) + QLatin1Char('%'));
}

// The last file gets Failed or Down. On success the dialog stays busy and Exit stays off until
// COPY_DONE arrives; on failure both are freed.
void BrevliftDialog::onDownloadDone(uint32_t error) {
  if (!currentFile_.empty()) {
    setStatus(currentFile_, error != 0 ? kFailed : kDown);
    currentFile_.clear();
  }
  allBar_->setValue(100);
  allPercent_->setText(QStringLiteral("100%"));
  if (error == 0) {
    thread_.CopyUpdateFiles();  // steps 9 and 10 follow
    return;
  }
  setBusy(false);
  exit_->setEnabled(true);
  message(kDownloadFailed, kErrorCaption, QMessageBox::Critical, false);
}

// The error appears as a hex suffix, for example 255 becomes "0xFF". The installer starts only
// after a Yes answer and when a hook is set.
void BrevliftDialog::onCopyDone(uint32_t error, const std::u16string& installer) {
  setBusy(false);
  if (error != 0) {
    message(kUpdateFailed, kErrorCaption, QMessageBox::Critical, false,
            QStringLiteral("0x") + QString::number(error, 16).toUpper());
  } else if (!installer.empty()) {
    if (message(kAskInstall, kInfoCaption, QMessageBox::Question, true) == QMessageBox::Yes &&
        setup_.startInstaller) {
      setup_.startInstaller(installer);
    }
  } else {
    message(kUpdateSuccess, kInfoCaption, QMessageBox::Warning, false);
  }
  exit_->setEnabled(true);
}

// The object names IDYES, IDNO and IDOK let the tests press the buttons. Escape answers No, and
// the return value is the standard button that was clicked.
QMessageBox::StandardButton BrevliftDialog::message(TextId text, TextId caption,
                                                    QMessageBox::Icon icon, bool yesNo,
                                                    const QString& suffix) {
  const Language lang = setup_.language;
  QMessageBox box(icon, caption == TextId(0) ? QString() : Text(caption, lang),
                  Text(text, lang) + suffix, QMessageBox::NoButton, this);
  if (yesNo) {
    box.addButton(QMessageBox::Yes)->setText(Text(kYes, lang));
    box.addButton(QMessageBox::No)->setText(Text(kNo, lang));
    box.button(QMessageBox::Yes)->setObjectName(QStringLiteral("IDYES"));
    box.button(QMessageBox::No)->setObjectName(QStringLiteral("IDNO"));
    box.setEscapeButton(QMessageBox::No);
  } else {
    box.addButton(QMessageBox::Ok)->setText(Text(kOk, lang));
    box.button(QMessageBox::Ok)->setObjectName(QStringLiteral("IDOK"));
  }
  box.exec();
  return box.standardButton(box.clickedButton());
}

// The about box shows the window icon at 32 pixels and has a single OK button.
void BrevliftDialog::showAbout() {
  const Language lang = setup_.language;
  QMessageBox box(QMessageBox::Information, Text(kAboutCaption, lang),
                  Text(kAboutVersion, lang) + QLatin1Char('\n') + Text(kAboutPublisher, lang),
                  QMessageBox::NoButton, this);
  box.setIconPixmap(windowIcon().pixmap(32, 32));
  box.addButton(QMessageBox::Ok)->setObjectName(QStringLiteral("IDOK"));
  box.exec();
}

}  // namespace brevlift
