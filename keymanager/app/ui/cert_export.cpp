/*
 * Saves a certificate's DER bytes to a file the user picks and reports the outcome in a message
 * box. ExportCertificate asks the Prompter for a path, fetches the bytes with a size query
 * followed by a fill, and passes them to WriteWhole. The errno-style result of WriteWhole picks
 * the message.
 */
#include "app/ui/cert_export.h"

#include "files/file_replace.h"
#include "foundation/support/trace.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tessmoor::app {
namespace {

constexpr const char* kTag = "CVELKShowCertDlg::OnExportCert";
// A path longer than this many bytes, counted after ".cer" is added, is reported as a file that
// could not be made.
constexpr size_t kMaxPath = 259;

void Report(Prompter& prompter, TextId text, TextId caption, BoxIcon icon, Language language) {
  prompter.Message(Text(text, language), Text(caption, language), icon, BoxButtons::Ok);
}

// The bytes in a memory file, from which the destination is replaced whole.
int WriteWhole(const std::vector<uint8_t>& der, const std::string& path) {
  // Returns 0 or an errno value. A partial write resumes where it stopped, and a write returning 0
  // counts as EIO so the loop cannot spin.
  const int fd = memfd_create("velk-cert", MFD_CLOEXEC);
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < der.size()) {
    const ssize_t n = write(fd, der.data() + done, der.size() - done);
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      close(fd);
      return error;
    }
    done += static_cast<size_t>(n);
  }
  const int result = velk::files::ReplaceFile(fd, path);
  close(fd);
  return result;
}

}  // namespace

std::vector<FileFilter> ExportFilters(Language language) {
  // Filter 0 is the ".cer" entry, which is why ExportCertificate appends the extension for that
  // index.
  return {{Text(IDT_FILTER_CER, language), u"*.cer"}, {Text(IDT_FILTER_ALL, language), u"*.*"}};
}

void ExportCertificate(const std::shared_ptr<CX509Certificate>& cert, Prompter& prompter, Language language) {
  if (!cert) {
    Report(prompter, IDS_EXPORT_FAILED, IDS_ERROR, BoxIcon::Error, language);
    return;
  }
  auto choice = prompter.ChooseSaveFile(Text(IDS_SAVE_CERT, language), ExportFilters(language));
  if (!choice || choice->path.empty()) return;
  std::string path = choice->path;
  // As the product always did: appended even to a name that ends in ".cer".
  if (choice->filter == 0) path += ".cer";
  if (path.size() > kMaxPath) {
    Report(prompter, IDS_CREATE_FILE_FAILED, IDS_ERROR, BoxIcon::Error, language);
    return;
  }
  uint32_t length = 0;
  std::vector<uint8_t> der;
  // The call with a null buffer only reports the size. If the second call fails, the buffer is
  // emptied. The vector is then cut to the length written, so any failure ends in the
  // export-failed message.
  if (cert->ToBuffer(nullptr, &length) == KMR_SUCCESS && length > 0) {
    der.resize(length);
    if (cert->ToBuffer(der.data(), &length) != KMR_SUCCESS) der.clear();
    der.resize(std::min<size_t>(der.size(), length));
  }
  if (der.empty()) {
    Report(prompter, IDS_EXPORT_FAILED, IDS_ERROR, BoxIcon::Error, language);
    return;
  }
  const int error = WriteWhole(der, path);
  if (error == 0) {
    Report(prompter, IDS_SAVE_SUCCESS, IDS_SUCCESS, BoxIcon::Information, language);
    return;
  }
  KM_TRACE_ERROR(kTag, "Write certificate file failed! errno=%d", error);
  // No room or a failing disk: the bytes could not be written; anything
  // else: the file could not be made.
  const bool writeFailed = error == ENOSPC || error == EIO || error == EDQUOT || error == EFBIG;
  Report(prompter, writeFailed ? IDS_WRITE_FAILED : IDS_CREATE_FILE_FAILED, IDS_ERROR, BoxIcon::Error, language);
}

}  // namespace tessmoor::app
