// Packing a folder tree into a zip archive: names with '/' and in UTF-8,
// Unix permissions and the DOS folder bit in the attributes, as archivers on
// both systems read them.
#include "foundation/archive/entry_name.h"
#include "foundation/archive/zip_functions.h"
#include "foundation/support/code_page.h"
#include "foundation/support/fd_io.h"
#include "foundation/support/folders.h"
#include "foundation/support/unique_fd.h"
#include "velk/errors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace tessmoor {
namespace {

// Made by a Unix host, to version 2.0 of the format, with UTF-8 names.
constexpr uLong kVersionMadeBy = (3u << 8) | 20u;
// General purpose flag bit 11, which tells readers that the entry names are UTF-8.
constexpr uLong kUtf8Names = 0x800;
// The DOS directory attribute, kept in the low byte of the external attributes.
constexpr uint32_t kDosFolder = 0x10;

ZipResult SystemError(int errnum) { return velk_win32_error_from_errno(errnum); }

// A negative minizip code turns into a large unsigned value when cast.
ZipResult ZipLayerError(int code) { return static_cast<ZipResult>(code); }

// Zip times carry no zone, so the modification time is stored as local wall-clock parts; the year
// is full and the month stays zero-based, as in tm.
zip_fileinfo EntryInfo(const struct stat& st) {
  zip_fileinfo info{};
  tm local{};
  localtime_r(&st.st_mtime, &local);
  info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
  info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
  info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
  info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
  info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
  info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
  // The file type and permission bits go in the high half; for example, a 0755 regular file is
  // 0100755, and shifting it left by 16 gives 0x81ED0000.
  info.external_fa = static_cast<uLong>(st.st_mode & (S_IFMT | 0777)) << 16;
  if (S_ISDIR(st.st_mode)) info.external_fa |= kDosFolder;
  return info;
}

// A stored entry uses method 0 and level 0; deflate is raw (-MAX_WBITS), and `large` requests
// zip64 sizes when the entry is opened, because it cannot be switched later.
int OpenEntry(zipFile archive, const std::string& name, const zip_fileinfo& info, bool stored, bool large) {
  return zipOpenNewFileInZip4_64(archive, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, stored ? 0 : Z_DEFLATED,
                                 stored ? 0 : Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                 nullptr, 0, kVersionMadeBy, kUtf8Names, large ? 1 : 0);
}

// A folder is a stored entry with no data whose name ends in '/'.
ZipResult AddFolderEntry(zipFile archive, const std::string& name, const struct stat& st) {
  int rc = OpenEntry(archive, name + "/", EntryInfo(st), true, false);
  if (rc == ZIP_OK) rc = zipCloseFileInZip(archive);
  return rc == ZIP_OK ? kZipOk : ZipLayerError(rc);
}

ZipResult AddFileEntry(zipFile archive, const std::string& name, const std::string& path) {
  // With O_NOFOLLOW, a link that replaced the file after the walk's lstat fails here instead of
  // being read; the attributes then come from the descriptor that is actually read.
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0) return SystemError(errno);
  int rc = OpenEntry(archive, name, EntryInfo(st), false, st.st_size >= 0xFFFFFFFFLL);
  if (rc != ZIP_OK) return ZipLayerError(rc);
  std::vector<uint8_t> buffer(64 * 1024);
  ZipResult result = kZipOk;
  for (;;) {
    const ssize_t n = ReadUpTo(fd.get(), buffer);
    if (n < 0) {
      result = SystemError(errno);
      break;
    }
    if (n == 0) break;
    rc = zipWriteInFileInZip(archive, buffer.data(), static_cast<unsigned>(n));
    if (rc != ZIP_OK) {
      result = ZipLayerError(rc);
      break;
    }
  }
  // The entry is closed even after a failure, and the first error is the one returned.
  rc = zipCloseFileInZip(archive);
  if (result != kZipOk) return result;
  return rc == ZIP_OK ? kZipOk : ZipLayerError(rc);
}

// The names in a folder, sorted so that an archive of the same tree comes
// out the same; the listing is closed before anything below it is opened.
std::optional<std::vector<std::string>> ListFolder(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  // Sorting by byte order makes the entry order repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// A file the walk leaves out: the archive being written, when it lies in
// the tree it packs.
struct Excluded {
  dev_t device = 0;
  ino_t inode = 0;
  // An inode of 0 means nothing is excluded, which is the case for AddFolderToZip.
  bool Is(const struct stat& st) const { return inode != 0 && st.st_dev == device && st.st_ino == inode; }
};

// The walk is depth-first: a folder's entry is written before its contents, and the root itself
// (empty `relative`) gets no entry.
ZipResult AddTree(zipFile archive, const std::string& root, const std::string& relative, const Excluded& excluded) {
  const std::string folder = relative.empty() ? root : root + "/" + relative;
  if (!relative.empty()) {
    struct stat st {};
    // Because of lstat, a missing relative folder, or one that is a link, fails instead of being
    // followed.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kZipFailed;
    if (const ZipResult result = AddFolderEntry(archive, relative, st); result != kZipOk) return result;
  }
  const std::optional<std::vector<std::string>> names = ListFolder(folder);
  if (!names) return kZipFailed;
  for (const std::string& name : *names) {
    const std::string entryName = relative.empty() ? name : relative + "/" + name;
    const std::string path = folder + "/" + name;
    struct stat st {};
    // An item that disappears between the listing and this lstat makes the whole pack fail.
    if (lstat(path.c_str(), &st) != 0) return SystemError(errno);
    ZipResult result = kZipOk;
    if (S_ISDIR(st.st_mode)) {
      result = AddTree(archive, root, entryName, excluded);
    } else if (S_ISREG(st.st_mode) && !excluded.Is(st)) {
      result = AddFileEntry(archive, entryName, path);
    }
    if (result != kZipOk) return result;
  }
  return kZipOk;
}

ZipResult AddFolder(zipFile archive, std::u16string_view rootFolder, std::u16string_view relativeFolder,
                    const Excluded& excluded) {
  if (archive == nullptr) return kZipFailed;
  const std::optional<std::string> root = LocalFolderPath(rootFolder);
  const std::optional<std::string> relative = WideToCodePage(relativeFolder, CodePage::Utf8);
  if (!root || !relative) return kZipFailed;
  // The relative folder is cleaned like an entry name, so u"a\\b" becomes "a/b", and ".." or empty
  // parts are dropped.
  return AddTree(archive, *root, JoinEntryName(CleanEntryName(*relative)), excluded);
}

}  // namespace

ZipResult AddFolderToZip(zipFile archive, std::u16string_view rootFolder, std::u16string_view relativeFolder) {
  return AddFolder(archive, rootFolder, relativeFolder, Excluded{});
}

ZipResult ZipFolder(std::u16string_view sourceFolder, std::u16string_view archivePath) {
  const std::optional<std::string> archive = LocalFolderPath(archivePath);
  if (sourceFolder.empty() || !archive) return kZipFailed;

  // The archive is built beside its final name and replaces it when whole.
  std::string temporary = *archive + ".XXXXXX";
  // mkstemp replaces the X's and creates the file exclusively with mode 0600, beside the final
  // name and so on the same file system.
  const UniqueFd reserved(mkstemp(temporary.data()));
  if (!reserved) return SystemError(errno);
  // mkstemp makes the file private; an archive is an ordinary file.
  fchmod(reserved.get(), 0644);
  // zipOpen64 reopens the same path, so the stat of `reserved` identifies the file being written,
  // and the walk excludes it by that identity.
  const zipFile zip = zipOpen64(temporary.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) {
    unlink(temporary.c_str());
    return kZipFailed;
  }
  struct stat st {};
  fstat(reserved.get(), &st);
  ZipResult result = AddFolder(zip, sourceFolder, u"", Excluded{st.st_dev, st.st_ino});
  const int closed = zipClose(zip, nullptr);
  if (result == kZipOk && closed != ZIP_OK) result = ZipLayerError(closed);
  // The rename replaces the old archive in one step, and only once the new one is closed without
  // error.
  if (result == kZipOk && rename(temporary.c_str(), archive->c_str()) != 0) result = SystemError(errno);
  // After any failure the temporary file is removed and the previous archive stays as it was.
  if (result != kZipOk) unlink(temporary.c_str());
  return result;
}

}  // namespace tessmoor
