/*
 * Implements each prompt by building a local dialog inside a lambda given to runOnGuiThread and
 * copying the outcome into a variable declared before the call. Every such variable starts at the
 * value that stands for failure or refusal, so a prompt whose lambda never runs returns that
 * value. The PIN prompts pass the caller's strings straight to the dialog's run(), which decides
 * what is written into them. Owner and language come from the setter and constructor in the
 * header.
 */
#include "app/ui/qt_prompter.h"

#include "app/ui/cert_view_dialog.h"
#include "app/ui/km_widgets.h"
#include "app/ui/pin_dialogs.h"
#include "qtbase/gui_host.h"

#include <QFileDialog>

namespace tessmoor::app {

PromptResult QtPrompter::AskPin(std::string& pin) {
  PromptResult result = PromptResult::Failed;
  // The lambda captures pin and result by reference, which works because runOnGuiThread waits for
  // the lambda before it returns.
  velk::qtbase::runOnGuiThread([&] {
    CVELKPinInputDlg dialog(language_);
    result = dialog.run(pin);
  });
  return result;
}

PromptResult QtPrompter::AskNewPin(NewPinMode mode, std::string& pin) {
  PromptResult result = PromptResult::Failed;
  velk::qtbase::runOnGuiThread([&] {
    CVELKUnlockDlg dialog(language_, mode);
    result = dialog.run(pin);
  });
  return result;
}

PromptResult QtPrompter::AskPinChange(std::string& oldPin, std::string& newPin) {
  PromptResult result = PromptResult::Failed;
  velk::qtbase::runOnGuiThread([&] {
    CVELKPinChangeDlg dialog(language_);
    result = dialog.run(oldPin, newPin);
  });
  return result;
}

BoxAnswer QtPrompter::Message(std::u16string_view text, std::u16string_view caption, BoxIcon icon,
                              BoxButtons buttons) {
  // This is the answer kept when no box appears: Ok for an Ok box, No for Yes/No and Cancel for
  // any other set. For example, RetryCancel gives Cancel.
  BoxAnswer answer = buttons == BoxButtons::Ok ? BoxAnswer::Ok : buttons == BoxButtons::YesNo ? BoxAnswer::No
                                                                                              : BoxAnswer::Cancel;
  velk::qtbase::runOnGuiThread([&] { answer = ShowBox(owner_, text, caption, icon, buttons, language_); });
  return answer;
}

std::optional<FileChoice> QtPrompter::ChooseFile(bool save, std::u16string_view title,
                                                 const std::vector<FileFilter>& filters) {
  std::optional<FileChoice> choice;
  velk::qtbase::runOnGuiThread([&] {
    QFileDialog dialog(owner_, Q(title));
    dialog.setObjectName(save ? QStringLiteral("save") : QStringLiteral("open"));
    // Uses Qt's own widget dialog rather than the platform one, so the children the tests reach
    // (fileNameEdit, buttonBox) exist.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    QStringList names;
    for (const FileFilter& f : filters) names << Q(f.name);
    dialog.setNameFilters(names);
    // A rejected dialog or an empty selection leaves choice as nullopt.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    // This is the chosen filter's position in the list passed in, e.g. 1 for the second filter;
    // -1, when the name is not found, becomes 0.
    const auto index = names.indexOf(dialog.selectedNameFilter());
    choice = FileChoice{dialog.selectedFiles().front().toStdString(), index < 0 ? 0 : static_cast<size_t>(index)};
  });
  return choice;
}

std::optional<FileChoice> QtPrompter::ChooseSaveFile(std::u16string_view title,
                                                     const std::vector<FileFilter>& filters) {
  return ChooseFile(true, title, filters);
}

std::optional<FileChoice> QtPrompter::ChooseOpenFile(std::u16string_view title,
                                                     const std::vector<FileFilter>& filters) {
  return ChooseFile(false, title, filters);
}

std::optional<std::string> QtPrompter::ChooseFolder(std::u16string_view title) {
  std::optional<std::string> folder;
  velk::qtbase::runOnGuiThread([&] {
    const QString chosen =
        QFileDialog::getExistingDirectory(owner_, Q(title), QString(), QFileDialog::DontUseNativeDialog);
    // An empty string means no folder was chosen, so folder stays nullopt.
    if (!chosen.isEmpty()) folder = chosen.toStdString();
  });
  return folder;
}

// No is the default: Enter, or a keypress meant for the page, refuses.
bool QtPrompter::AskConsent(std::u16string_view text, std::u16string_view caption) {
  // Starts at No, so a box that cannot be shown counts as a refusal.
  BoxAnswer answer = BoxAnswer::No;
  velk::qtbase::runOnGuiThread([&] {
    answer = ShowBox(owner_, text, caption, BoxIcon::Warning, BoxButtons::YesNo, language_, true);
  });
  return answer == BoxAnswer::Yes;
}

void QtPrompter::ShowCertificate(const std::shared_ptr<CX509Certificate>& certificate) {
  // A null certificate shows nothing and never reaches the GUI thread.
  if (!certificate) return;
  velk::qtbase::runOnGuiThread([&] {
    CertViewDialog view(owner_, *certificate, language_);
    view.exec();
  });
}

}  // namespace tessmoor::app
