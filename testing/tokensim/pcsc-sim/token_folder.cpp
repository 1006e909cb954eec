/*
 * Maps reader names to files in one folder: a reader exists when NAME.token or NAME.empty is a
 * regular file there, and every per-reader path is the folder path, a slash if needed, the name
 * and a suffix. Directory scans filter by suffix and by validName, then sort, so readers() can
 * merge the token and empty lists with a set union. insertion() and present() use plain POSIX
 * calls on fileText strings because they run on every exchange. A missing or unreadable file reads
 * as 0 or false, never as an error.
 */
#include "token_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <system_error>

namespace pcscsim {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTokenSuffix = ".token";
constexpr std::string_view kFaultsSuffix = ".faults";
constexpr std::string_view kEmptySuffix = ".empty";

// Names of the regular files "NAME<suffix>" of `dir`, sorted.
std::vector<std::string> namesWithSuffix(const fs::path& dir, std::string_view suffix) {
  std::vector<std::string> names;
  std::error_code ec;
  // Errors end the scan quietly: an unreadable folder, or a failure partway through, yields the
  // names found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    // At least one character must come before the suffix, so a bare ".token" names no reader; the
    // folder-wide ".faults" is picked up separately by allFaultFiles.
    if (file.size() <= suffix.size() || !file.ends_with(suffix)) continue;
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc)) continue;
    std::string name = file.substr(0, file.size() - suffix.size());
    if (TokenFolder::validName(name)) names.push_back(std::move(name));
  }
  // Byte order of std::string, which the set_union in readers() depends on.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The leading-dot rule also excludes "." and "..". A NUL is refused because the name becomes a C
// string for open and stat.
bool TokenFolder::validName(std::string_view reader) {
  return !reader.empty() && reader.front() != '.' && reader.find('/') == std::string_view::npos &&
         reader.find('\0') == std::string_view::npos;
}

std::vector<std::string> TokenFolder::readers() const {
  std::vector<std::string> names = namesWithSuffix(dir_, kTokenSuffix);
  const std::vector<std::string> empty = namesWithSuffix(dir_, kEmptySuffix);
  if (empty.empty()) return names;
  std::vector<std::string> all;
  // Both inputs are sorted and free of duplicates, so a name with both a .token and a .empty file
  // appears once.
  std::set_union(names.begin(), names.end(), empty.begin(), empty.end(), std::back_inserter(all));
  return all;
}

bool TokenFolder::emptyReader(std::string_view reader) const {
  // A reader holding a token is never reported empty, even if a NAME.empty file sits beside it.
  if (!validName(reader) || present(reader)) return false;
  std::error_code ec;
  return fs::is_regular_file(empty(reader), ec);
}

// Read with plain calls: it is asked several times for every exchange.
std::uint64_t TokenFolder::insertion(std::string_view reader) const {
  if (!validName(reader)) return 0;
  const int fd = ::open(fileText(reader, ".inserted").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32];
  ssize_t n = 0;
  // One read of at most 32 bytes, retried on EINTR; that is ample for a 64-bit decimal, which has
  // at most 20 digits.
  do n = ::read(fd, text, sizeof text);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return 0;
  const char* begin = text;
  const char* end = text + n;
  while (begin != end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  std::uint64_t number = 0;
  // from_chars stops at the first non-digit, so "  42\n" gives 42, while "x42" or an out-of-range
  // value gives 0.
  return std::from_chars(begin, end, number).ec == std::errc() ? number : 0;
}

bool TokenFolder::present(std::string_view reader) const {
  if (!validName(reader)) return false;
  struct stat st {};
  return ::stat(fileText(reader, kTokenSuffix).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<fs::path> TokenFolder::allFaultFiles() const {
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_regular_file(dir_ / ".faults", ec)) files.push_back(dir_ / ".faults");
  for (const std::string& name : namesWithSuffix(dir_, kFaultsSuffix)) files.push_back(faults(name));
  return files;
}

std::string TokenFolder::fileText(std::string_view reader, std::string_view suffix) const {
  const std::string& dir = dir_.native();
  std::string text;
  text.reserve(dir.size() + 1 + reader.size() + suffix.size());
  text += dir;
  // With dir "/tmp/t/" and reader "r" this gives "/tmp/t/r.token", not a doubled slash.
  if (!dir.empty() && dir.back() != '/') text += '/';
  text += reader;
  text += suffix;
  return text;
}

fs::path TokenFolder::file(std::string_view reader, std::string_view suffix) const {
  return fileText(reader, suffix);
}

}  // namespace pcscsim
