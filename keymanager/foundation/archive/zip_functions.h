// Zip archives and folders: an archive unpacked into a folder, a folder
// packed into an archive.
//
// Paths are the key manager's: a drive path ("C:\Updates\pkg.zip") maps into
// the system root, a path beginning with '/' is a Linux path; anything else
// is not rooted and is refused.
#ifndef TESSMOOR_FOUNDATION_ARCHIVE_ZIP_FUNCTIONS_H
#define TESSMOOR_FOUNDATION_ARCHIVE_ZIP_FUNCTIONS_H

#include <minizip/zip.h>

#include <cstdint>
#include <string_view>

namespace tessmoor {

// 0 for success. Otherwise one of: kZipFailed; a minizip error (a negative
// UNZ_ or ZIP_ code seen as unsigned, UNZ_CRCERROR for an entry whose data
// does not match its checksum); the Win32 error code of a system call that
// failed (a file's folder missing, a disk full). Callers test for 0.
using ZipResult = uint32_t;
inline constexpr ZipResult kZipOk = 0;
// An empty or unrooted path, a target folder or folder entry that cannot be
// made, an archive that cannot be opened or created, a folder that cannot
// be listed.
inline constexpr ZipResult kZipFailed = 0xFFFFFFFFu;

// An archive that would unpack to more entries or bytes than its limits
// allow (ERROR_FILE_TOO_LARGE).
inline constexpr ZipResult kZipTooLarge = 223;

// What an archive may unpack to: an update package holds a few programs
// and libraries, far below these.
struct UnzipLimits {
  uint64_t entries = 10000;
  uint64_t bytes = 1024ull * 1024 * 1024;  // the files' sizes together
};

// Unpacks every entry of the archive, in archive order, below the target
// folder (made when missing). Entry names are read with either separator
// and cleaned: empty, "." and ".." parts and a drive prefix are dropped, so
// nothing lands outside the target; a name left empty is skipped. Folder
// entries (a name ending in a separator, the DOS folder bit or a Unix
// directory mode) are made; a file is written whole through a temporary
// file and renamed over an existing one, with the entry's permissions and
// time, and only into folders that already exist. Symbolic-link entries are
// never created. Stops at the first failure, leaving what was unpacked. An
// archive over the limits (entries, or the sizes its entries state) is
// refused with kZipTooLarge before anything is unpacked; files are never
// written past their stated sizes.
ZipResult UnZipToDirectory(std::u16string_view archivePath, std::u16string_view targetFolder,
                           const UnzipLimits& limits = {});

// Packs the tree below the source folder into a new archive that replaces
// the archive file only once it is complete. Names in the archive use '/'
// and are UTF-8; regular files and folders are packed, anything else (links,
// devices) is left out.
ZipResult ZipFolder(std::u16string_view sourceFolder, std::u16string_view archivePath);

// Adds the tree below root/relative to an open archive under names that
// start with `relative` (empty: the root's own entries); a non-empty
// relative folder gets a folder entry first.
ZipResult AddFolderToZip(zipFile archive, std::u16string_view rootFolder, std::u16string_view relativeFolder);

}  // namespace tessmoor

#endif
