/*
 * Wraps a velk::xml::Document with loaders from wide text, UTF-8, a path or a descriptor, and with
 * getters that turn XPath results into UTF-16 under length limits. The numeric getters fetch a
 * text of at most 31 characters and pass it through ParseDecimal.
 */
#include "app/update/xml_parser.h"

#include "app/update/update_file_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <vector>

namespace tessmoor::update {
namespace {

constexpr size_t kNumberText = 31;
constexpr size_t kValuesText = 99;
constexpr size_t kMaxFile = 16 * 1024 * 1024;

// capacity counts a terminator, so with 32 up to 31 characters fit, and a capacity of 0 fits
// nothing.
bool Fits(const std::u16string& text, size_t capacity) { return capacity > 0 && text.size() < capacity; }

}  // namespace

bool ParseDecimal(std::u16string_view text, int32_t& number) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = false;
  // A sign is taken once, and a "+" or "-" with no digits after it fails on the digit count.
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  int64_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i, ++digits) {
    value = value * 10 + (text[i] - u'0');
    // Checked after each digit in 64 bits, so an overflow fails before it can wrap; this also
    // refuses "-2147483648", whose magnitude is above the positive limit.
    if (value > std::numeric_limits<int32_t>::max()) return false;
  }
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  // Anything left after the trailing blanks fails, so " -42 " gives -42 and "4x" fails.
  if (digits == 0 || i != text.size()) return false;
  number = static_cast<int32_t>(negative ? -value : value);
  return true;
}

bool CXMLParser::LoadFromBuffer(std::u16string_view text) {
  if (text.empty()) {
    // Empty text still replaces the document with an empty load, which drops any earlier document.
    doc_.Load({});
    return false;
  }
  return doc_.Load(ToUtf8(text));
}

bool CXMLParser::LoadFromUtf8(std::string_view utf8) { return doc_.Load(utf8); }

bool CXMLParser::LoadFromFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // A failed open also replaces the document with an empty load.
  if (fd < 0) return doc_.Load({});
  const bool loaded = LoadFromDescriptor(fd);
  ::close(fd);
  return loaded;
}

bool CXMLParser::LoadFromDescriptor(int fd) {
  std::vector<char> bytes;
  char block[4096];
  for (off_t offset = 0;;) {
    // pread from offset 0 reads from the start of the file whatever the descriptor's position is,
    // and leaves that position unchanged.
    const ssize_t n = ::pread(fd, block, sizeof block, offset);
    // A read error, or growth past 16 MiB, discards the bytes and loads nothing.
    if (n < 0 || bytes.size() + static_cast<size_t>(n) > kMaxFile) return doc_.Load({});
    if (n == 0) break;
    bytes.insert(bytes.end(), block, block + n);
    offset += n;
  }
  if (bytes.empty()) return doc_.Load({});
  return doc_.Load(std::string_view(bytes.data(), bytes.size()));
}

bool CXMLParser::GetElementValue(std::u16string_view xpath, std::u16string& out,
                                 size_t capacity) const {
  auto text = doc_.Text(ToUtf8(xpath));
  if (!text) return false;
  std::u16string wide = FromUtf8(*text);
  if (!Fits(wide, capacity)) return false;
  out = std::move(wide);
  return true;
}

bool CXMLParser::GetElementValueAsNumber(std::u16string_view xpath, int32_t& number) const {
  std::u16string text;
  // kNumberText + 1 allows 31 characters plus the terminator.
  return GetElementValue(xpath, text, kNumberText + 1) && ParseDecimal(text, number);
}

bool CXMLParser::GetElementsAttribute(std::u16string_view xpath, size_t index,
                                      std::u16string_view name, std::u16string& out,
                                      size_t capacity) const {
  auto value = doc_.Attribute(ToUtf8(xpath), index, ToUtf8(name));
  if (!value) return false;
  std::u16string wide = FromUtf8(*value);
  if (!Fits(wide, capacity)) return false;
  out = std::move(wide);
  return true;
}

bool CXMLParser::GetElementsAttributeAsNumber(std::u16string_view xpath, size_t index,
                                              std::u16string_view name, int32_t& number) const {
  std::u16string text;
  return GetElementsAttribute(xpath, index, name, text, kNumberText + 1) &&
         ParseDecimal(text, number);
}

bool CXMLParser::GetElementValues(std::u16string_view xpath,
                                  std::list<std::u16string>& values) const {
  // An empty XPath is refused before any selection is made.
  if (xpath.empty()) return false;
  auto texts = doc_.Texts(ToUtf8(xpath));
  if (!texts) return false;
  for (const std::string& text : *texts) {
    std::u16string wide = FromUtf8(text);
    // Values are appended, so a list passed in keeps its earlier entries.
    if (wide.size() > kValuesText) wide.resize(kValuesText);
    values.push_back(std::move(wide));
  }
  return true;
}

}  // namespace tessmoor::update
