/*
 * Keeps key containers as one file each in a per-user folder, each file named by the SHA-256 of
 * the container name. Encode and Decode turn a StoredContainer into a little-endian record: magic,
 * version and name, then up to two pairs, each of spec, exportable flag, key blob and certificate.
 * Every write first goes to a flushed temporary file. CreateContainer links that file into place,
 * so an existing container is never replaced; SaveContainer renames it over the old file.
 * ContainerLock holds an exclusive lock on a .lock file in the same folder while it lives; none of
 * the functions here take that lock themselves.
 */
#include "container_store.h"

#include "blob_bytes.h"
#include "capi/provider.h"
#include "velk/platform.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <span>

namespace velk::softcsp {
namespace {

// Four magic bytes and a version open every file; Decode refuses any other version.
constexpr char kMagic[4] = {'V', 'S', 'C', 'K'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kMaxName = 255;
// ReadFile refuses files larger than this before reading.
constexpr std::size_t kMaxFile = 1 << 20;

void Put32(capi::SecretBytes& out, std::uint32_t v) { capi::WriteLe32(out, v); }

// Reads forward through a span. Each read first checks the bytes left, so a length field larger
// than the rest of the file fails the read. at_ never passes the size, so the subtraction cannot
// wrap.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool U32(std::uint32_t& v) {
    if (bytes_.size() - at_ < 4) return false;
    v = capi::ReadLe32(bytes_, at_);
    at_ += 4;
    return true;
  }
  bool Take(std::size_t n, std::span<const std::uint8_t>& out) {
    if (bytes_.size() - at_ < n) return false;
    out = bytes_.subspan(at_, n);
    at_ += n;
    return true;
  }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

bool ValidName(const std::string& name) {
  return !name.empty() && name.size() <= kMaxName && name.find('\0') == std::string::npos;
}

// Names may hold any byte and be long: the file is named after the name's
// SHA-256, and the name itself is kept inside.
std::string FileName(const std::string& name) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  std::string file;
  for (const unsigned char c : digest) {
    file += kHex[c >> 4];
    file += kHex[c & 15];
  }
  return file + ".key";
}

capi::SecretBytes Encode(const StoredContainer& c) {
  capi::SecretBytes out(std::begin(kMagic), std::end(kMagic));
  Put32(out, kVersion);
  // Each variable part is preceded by its 32-bit length, in the order Decode reads them.
  Put32(out, static_cast<std::uint32_t>(c.name.size()));
  out.insert(out.end(), c.name.begin(), c.name.end());
  Put32(out, static_cast<std::uint32_t>(c.pairs.size()));
  for (const StoredPair& pair : c.pairs) {
    Put32(out, pair.spec);
    Put32(out, pair.exportable ? 1u : 0u);
    Put32(out, static_cast<std::uint32_t>(pair.blob.size()));
    out.insert(out.end(), pair.blob.begin(), pair.blob.end());
    Put32(out, static_cast<std::uint32_t>(pair.certificate.size()));
    out.insert(out.end(), pair.certificate.begin(), pair.certificate.end());
  }
  return out;
}

bool Decode(std::span<const std::uint8_t> bytes, StoredContainer& c) {
  Reader in(bytes);
  std::span<const std::uint8_t> magic, name;
  std::uint32_t version = 0, nameLength = 0, count = 0;
  // More than two pairs counts as a bad file, like a wrong magic or a short read.
  if (!in.Take(4, magic) || !std::equal(magic.begin(), magic.end(), kMagic) || !in.U32(version) ||
      version != kVersion || !in.U32(nameLength) || !in.Take(nameLength, name) || !in.U32(count) ||
      count > 2)
    return false;
  c.name.assign(name.begin(), name.end());
  c.pairs.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    StoredPair pair;
    std::uint32_t flags = 0, length = 0;
    std::span<const std::uint8_t> blob, certificate;
    if (!in.U32(pair.spec) || !in.U32(flags) || !in.U32(length) || !in.Take(length, blob) ||
        !in.U32(length) || !in.Take(length, certificate))
      return false;
    // Only bit 0 of the flags is read.
    pair.exportable = (flags & 1) != 0;
    pair.blob.assign(blob.begin(), blob.end());
    pair.certificate.assign(certificate.begin(), certificate.end());
    c.pairs.push_back(std::move(pair));
  }
  // Bytes left after the last pair also make the file bad.
  return in.AtEnd();
}

bool MakeFolder(const std::string& path, mode_t mode) {
  // An entry that already exists counts as made; ContainerFolder checks the final folder itself
  // afterwards.
  return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

// Writes the bytes to a new temporary file of the folder (0600); its path,
// or empty on failure (nothing left behind).
std::string WriteTemporary(const std::string& folder, std::span<const std::uint8_t> bytes) {
  // The name starts with a dot and lacks .key, so ListContainers never takes a temporary file for
  // a container.
  std::string path = folder + "/.container-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return {};
  bool ok = ::fchmod(fd, 0600) == 0;
  for (std::size_t at = 0; ok && at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    // An interrupted write is retried; a write of zero bytes counts as failure, so the loop cannot
    // spin.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
  // Flushed before close, so the file already holds its content when the caller links or renames
  // it into place.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());
    return {};
  }
  return path;
}

bool ReadFile(const std::string& path, capi::SecretBytes& out) {
  // O_NOFOLLOW refuses a symbolic link; only a regular file within kMaxFile is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::size_t>(st.st_size) <= kMaxFile;
  if (ok) out.resize(static_cast<std::size_t>(st.st_size));
  for (std::size_t at = 0; ok && at < out.size();) {
    const ssize_t n = ::read(fd, out.data() + at, out.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // A file that ends before its stat size, where read returns 0, fails the read.
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string UserName() {
  char name[LOGIN_NAME_MAX + 1];
  const size_t n = velk_user_name(name, sizeof name);
  // A result that fills the buffer or goes past it yields an empty name instead of a cut one.
  return n < sizeof name ? std::string(name, n) : std::string();
}

std::string ContainerFolder() {
  // The profile maps into the account's own profile folder (velk_map_path),
  // which is made when missing; the folders below it are made here.
  const std::string windows =
      "C:\\Users\\" + UserName() + "\\AppData\\Roaming\\Microsoft\\Crypto\\RSA";
  std::string mapped(4096, '\0');
  const std::size_t n = velk_map_path(windows.c_str(), mapped.data(), mapped.size());
  // A result of 0, or of the buffer size or more, is a failure.
  if (n == 0 || n >= mapped.size()) return {};
  mapped.resize(n);
  // Each prefix that ends before a later '/' is made with 0755; the '/' at position 0 is skipped.
  // For /a/b/c this makes /a and /a/b, and c itself then gets 0700.
  for (std::size_t pos = mapped.find('/', 1); pos != std::string::npos;
       pos = mapped.find('/', pos + 1))
    if (!MakeFolder(mapped.substr(0, pos), 0755)) return {};
  if (!MakeFolder(mapped, 0700)) return {};
  // Only a folder of the user's own, closed to everybody else, holds keys.
  struct stat st {};
  // lstat does not follow a link, so the path must itself be a directory owned by the effective
  // user.
  if (::lstat(mapped.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return {};
  // Group and other permission bits are cleared; a folder whose bits cannot be cleared is refused.
  if ((st.st_mode & 077) != 0 && ::chmod(mapped.c_str(), 0700) != 0) return {};
  return mapped;
}

ContainerLock::ContainerLock() {
  const std::string folder = ContainerFolder();
  if (folder.empty()) return;
  // O_CREAT makes the lock file on first use; the lock lasts until the destructor closes the
  // descriptor.
  fd_ = ::open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // flock waits while another holder has the lock. If flock fails, the descriptor is closed and no
  // lock is held.
  if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

ContainerLock::~ContainerLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint32_t CreateContainer(const std::string& name) {
  if (!ValidName(name)) return NTE_BAD_KEYSET_PARAM;
  const std::string folder = ContainerFolder();
  if (folder.empty()) return NTE_FAIL;
  StoredContainer empty;
  empty.name = name;
  // The new container holds only its name and no pairs.
  const std::string temporary = WriteTemporary(folder, Encode(empty));
  if (temporary.empty()) return NTE_FAIL;
  // A link does not replace: of two creators only one succeeds.
  const int linked = ::link(temporary.c_str(), (folder + "/" + FileName(name)).c_str());
  // errno is saved before unlink can change it. The temporary name goes either way; on success the
  // final name keeps the file.
  const int error = errno;
  ::unlink(temporary.c_str());
  if (linked == 0) return 0;
  return error == EEXIST ? NTE_EXISTS : NTE_FAIL;
}

std::uint32_t DeleteContainer(const std::string& name) {
  if (!ValidName(name)) return NTE_BAD_KEYSET_PARAM;
  const std::string folder = ContainerFolder();
  if (folder.empty()) return NTE_FAIL;
  if (::unlink((folder + "/" + FileName(name)).c_str()) == 0) return 0;
  // A missing file means no such container; any other error is a general failure.
  return errno == ENOENT ? NTE_BAD_KEYSET : NTE_FAIL;
}

std::uint32_t LoadContainer(const std::string& name, StoredContainer& out) {
  if (!ValidName(name)) return NTE_BAD_KEYSET_PARAM;
  const std::string folder = ContainerFolder();
  if (folder.empty()) return NTE_FAIL;
  capi::SecretBytes bytes;
  // A file that is missing, a link, too large or shorter than its size all read as no such
  // container.
  if (!ReadFile(folder + "/" + FileName(name), bytes)) return NTE_BAD_KEYSET;
  // A file that cannot be decoded, or whose stored name differs from the one asked for, marks the
  // entry bad.
  if (!Decode(bytes, out) || out.name != name) return NTE_KEYSET_ENTRY_BAD;
  return 0;
}

std::uint32_t SaveContainer(const StoredContainer& container) {
  if (!ValidName(container.name)) return NTE_BAD_KEYSET_PARAM;
  const std::string folder = ContainerFolder();
  if (folder.empty()) return NTE_FAIL;
  const std::string temporary = WriteTemporary(folder, Encode(container));
  if (temporary.empty()) return NTE_FAIL;
  // rename replaces an existing file in one step, so a reader sees either the old container or the
  // new one. Saving a name that has no file yet creates it.
  if (::rename(temporary.c_str(), (folder + "/" + FileName(container.name)).c_str()) != 0) {
    ::unlink(temporary.c_str());
    return NTE_FAIL;
  }
  return 0;
}

std::vector<std::string> ListContainers() {
  std::vector<std::string> names;
  const std::string folder = ContainerFolder();
  if (folder.empty()) return names;
  std::error_code ec;
  // A folder that cannot be read leaves ec set and the loop empty.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string file = entry.path().filename().string();
    if (!file.ends_with(".key") || file.starts_with('.')) continue;
    capi::SecretBytes bytes;
    StoredContainer stored;
    // A file counts only if it decodes and its stored name hashes back to its own file name.
    if (ReadFile(entry.path().string(), bytes) && Decode(bytes, stored) &&
        FileName(stored.name) == file)
      names.push_back(std::move(stored.name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velk::softcsp
