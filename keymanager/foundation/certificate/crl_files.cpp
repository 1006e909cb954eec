/*
 * Keeps the CRL cache on disk. MakeCrlCacheFolder derives the temporary folder, then creates or
 * checks the CRLCache and per-server folders as private folders of this user. LoadCrlFile reads
 * one DER file whole and accepts it only if it decodes exactly. SaveCrlFile writes a sibling
 * temporary file, syncs it and renames it over the target, so readers see either the old file or
 * the new one.
 */
#include "foundation/certificate/crl_files.h"

#include "foundation/support/folders.h"
#include "foundation/support/unique_fd.h"
#include "velk/errors.h"
#include "velk/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tessmoor {
namespace {

// A folder of this user, not a link; made 0700 when missing, narrowed to
// 0700 when wider.
bool EnsurePrivateFolder(const std::string& path, uint32_t& err) {
  // An existing path is accepted here and checked below.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    err = velk_win32_error_from_errno(errno);
    return false;
  }
  struct stat st{};
  // lstat does not follow a link, so a link in place of the folder fails the directory test.
  if (lstat(path.c_str(), &st) != 0) {
    err = velk_win32_error_from_errno(errno);
    return false;
  }
  // The folder must be owned by the effective user, not only exist.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    err = VELK_ERROR_ACCESS_DENIED;
    return false;
  }
  // chmod runs only when the permission bits differ from 0700.
  if ((st.st_mode & 0777) != 0700 && chmod(path.c_str(), 0700) != 0) {
    err = velk_win32_error_from_errno(errno);
    return false;
  }
  return true;
}

}  // namespace

std::u16string GetUserTempFolder() {
  std::u16string folder = GetUserAppDataFolder();  // ...\AppData\Roaming
  const size_t cut = folder.rfind(u'\\');
  folder.resize(cut == std::u16string::npos ? folder.size() : cut);
  return folder + u"\\Local\\Temp\\";
}

std::optional<std::string> MakeCrlCacheFolder(const std::string& server, uint32_t& err) {
  const std::optional<std::string> temp = LocalFolderPath(GetUserTempFolder());
  if (!temp) {
    err = VELK_ERROR_PATH_NOT_FOUND;
    return std::nullopt;
  }
  if (!MakeSureFolderExists(*temp, 0700)) {
    err = velk_win32_error_from_errno(errno);
    return std::nullopt;
  }
  const std::string cache = *temp + "/CRLCache";
  const std::string folder = cache + "/" + server;
  // CRLCache is checked before the server folder. Initialize passes only a server name that
  // IsSafeCrlName accepted.
  if (!EnsurePrivateFolder(cache, err) || !EnsurePrivateFolder(folder, err)) return std::nullopt;
  return folder;
}

X509CrlPtr LoadCrlFile(const std::string& path) {
  // O_NOFOLLOW makes opening a link fail, which is treated like a missing file.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return nullptr;
  struct stat st{};
  // Only regular, non-empty files are read. The size from fstat fixes the buffer.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return nullptr;
  std::vector<unsigned char> bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = read(fd.get(), bytes.data() + done, bytes.size() - done);
    // A short read or an error drops the whole file.
    if (n <= 0) return nullptr;
    done += static_cast<size_t>(n);
  }
  const unsigned char* p = bytes.data();
  X509CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size())));
  // Bytes left after one decoded CRL reject the file.
  if (crl && p != bytes.data() + bytes.size()) return nullptr;
  return crl;
}

uint32_t SaveCrlFile(const std::string& path, X509_CRL* crl) {
  if (crl == nullptr) return VELK_ERROR_INVALID_PARAMETER;
  unsigned char* der = nullptr;
  const int length = i2d_X509_CRL(crl, &der);
  if (length <= 0) return VELK_ERROR_INVALID_PARAMETER;
  std::vector<unsigned char> bytes(der, der + length);
  OPENSSL_free(der);

  // mkstemp creates the temporary file beside the target, so the rename stays within one folder.
  std::string temp = path + ".XXXXXX";
  UniqueFd fd(mkstemp(temp.data()));
  if (!fd) return velk_win32_error_from_errno(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      const uint32_t err = velk_win32_error_from_errno(errno);
      unlink(temp.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // The data is synced before the rename. On either failure the temporary file is removed and the
  // target stays untouched.
  if (fsync(fd.get()) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    const uint32_t err = velk_win32_error_from_errno(errno);
    unlink(temp.c_str());
    return err;
  }
  return 0;
}

}  // namespace tessmoor
