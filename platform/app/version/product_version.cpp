/*
 * Finds the section named kSectionName in an ELF file and returns its text, or kUnknown on any
 * failure. Only the header fields needed are read, with pread, so the file is never loaded whole.
 * Reader decodes fields in the byte order the file declares, and Layout gives their offsets for
 * 32- and 64-bit files. FindSection reads the section-name string table, then walks the section
 * headers comparing names.
 */
#include "version/product_version.h"

#include "velk/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace velk::version {
namespace {


// Reads fixed-width fields of the file's own byte order.
struct Reader {
  int fd;
  bool big_endian;

  // Loops because pread may return fewer bytes than asked; an error or end of file (0) fails, so a
  // short file never yields partial data.
  bool Bytes(uint64_t offset, void* out, size_t size) const {
    auto* p = static_cast<uint8_t*>(out);
    while (size > 0) {
      const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
      if (n <= 0) return false;
      p += n;
      offset += static_cast<uint64_t>(n);
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  std::optional<uint64_t> Uint(uint64_t offset, size_t width) const {
    std::array<uint8_t, 8> b{};
    if (width > b.size() || !Bytes(offset, b.data(), width)) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      // Most significant byte first: for little-endian bytes {0x34, 0x12}, v becomes 0x12, then
      // 0x1234.
      const size_t k = big_endian ? i : width - 1 - i;
      v = (v << 8) | b[k];
    }
    return v;
  }
};

struct Layout {
  size_t addr;       // width of an address or offset
  uint64_t shoff;    // offset of e_shoff in the file header
  uint64_t shentsize, shnum, shstrndx;  // offsets of those header fields
  uint64_t sh_name = 0, sh_offset, sh_size;  // offsets within a section header
};

constexpr Layout kElf32{4, 0x20, 0x2E, 0x30, 0x32, 0, 0x10, 0x14};
constexpr Layout kElf64{8, 0x28, 0x3A, 0x3C, 0x3E, 0, 0x18, 0x20};

std::optional<std::string> FindSection(int fd) {
  std::array<uint8_t, 16> ident{};
  Reader probe{fd, false};
  if (!probe.Bytes(0, ident.data(), ident.size())) return std::nullopt;
  if (std::memcmp(ident.data(), "\x7f" "ELF", 4) != 0) return std::nullopt;
  // The class byte 1 or 2 means 32 or 64 bit and the data byte 1 or 2 means little or big endian;
  // any other value stops here.
  if (ident[4] != 1 && ident[4] != 2) return std::nullopt;
  if (ident[5] != 1 && ident[5] != 2) return std::nullopt;
  const Layout& l = ident[4] == 2 ? kElf64 : kElf32;
  const Reader r{fd, ident[5] == 2};

  auto shoff = r.Uint(l.shoff, l.addr);
  auto shentsize = r.Uint(l.shentsize, 2);
  auto shnum = r.Uint(l.shnum, 2);
  auto shstrndx = r.Uint(l.shstrndx, 2);
  if (!shoff || !shentsize || !shnum || !shstrndx || *shstrndx >= *shnum) return std::nullopt;
  // A section header must reach past its sh_size field, e.g. 0x20 + 8 = 40 bytes for 64-bit, or
  // the reads below would run into the next header.
  if (*shentsize < l.sh_size + l.addr) return std::nullopt;
  // e.g. shoff 0x1000, shentsize 64 and index 3 give 0x10C0.
  auto header = [&](uint64_t index) { return *shoff + index * *shentsize; };

  auto strtab_off = r.Uint(header(*shstrndx) + l.sh_offset, l.addr);
  auto strtab_size = r.Uint(header(*shstrndx) + l.sh_size, l.addr);
  // The 16 MiB cap bounds the allocation below.
  if (!strtab_off || !strtab_size || *strtab_size > (1u << 24)) return std::nullopt;
  // The extra zero byte ends the last name even if the table has no terminator.
  std::vector<char> names(*strtab_size + 1, '\0');
  if (!r.Bytes(*strtab_off, names.data(), *strtab_size)) return std::nullopt;

  const std::string_view wanted = kSectionName;
  for (uint64_t i = 0; i < *shnum; ++i) {
    auto name = r.Uint(header(i) + l.sh_name, 4);
    // A name offset outside the table is skipped rather than failing the search.
    if (!name || *name >= *strtab_size) continue;
    if (std::string_view(names.data() + *name) != wanted) continue;
    auto offset = r.Uint(header(i) + l.sh_offset, l.addr);
    auto size = r.Uint(header(i) + l.sh_size, l.addr);
    if (!offset || !size) return std::nullopt;
    // At most kMaxLength bytes are read and the text stops at the first zero, so a section of
    // zeros counts as no version.
    std::vector<char> text(std::min<uint64_t>(*size, kMaxLength) + 1, '\0');
    if (!r.Bytes(*offset, text.data(), text.size() - 1)) return std::nullopt;
    std::string version(text.data());
    if (version.empty()) return std::nullopt;
    return version;
  }
  return std::nullopt;
}

}  // namespace

std::string ReadProductVersion(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return kUnknown;
  return FindSection(fd.get()).value_or(kUnknown);
}

std::string OwnProductVersion() { return ReadProductVersion("/proc/self/exe"); }

}  // namespace velk::version
