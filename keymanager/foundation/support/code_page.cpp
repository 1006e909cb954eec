#include "foundation/support/code_page.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <memory>

namespace tessmoor {
namespace {

constexpr const char* kWideCharset = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

std::string LocaleCharset() {
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  std::string name;
  if (loc != static_cast<locale_t>(0)) {
    const char* codeset = nl_langinfo_l(CODESET, loc);
    if (codeset != nullptr) name = codeset;
    freelocale(loc);
  }
  if (name.empty() || name == "ANSI_X3.4-1968" || name == "ASCII") name = "UTF-8";
  return name;
}

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvPtr = std::unique_ptr<void, IconvCloser>;

IconvPtr OpenConverter(const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  return IconvPtr(cd);
}

// Bytes of the UTF-16 character at p: a surrogate pair counts as one.
size_t UnitBytes(const char* p, size_t left) {
  if (left < 4) return 2;
  char16_t first = 0;
  char16_t second = 0;
  std::memcpy(&first, p, 2);
  std::memcpy(&second, p + 2, 2);
  const bool pair = first >= 0xD800 && first <= 0xDBFF && second >= 0xDC00 && second <= 0xDFFF;
  return pair ? 4 : 2;
}

// Input is handed to iconv in windows that start small and double while
// the text converts, and start small again after a bad unit: a call then
// never looks at much more input than it converts (a sanitizer's check of
// the whole rest of the input on every call would be quadratic).
constexpr size_t kMinWindow = 64;  // more than the longest unit of any code page
constexpr size_t kMaxWindow = 1 << 20;

// Runs iconv over the input; on a unit it cannot convert writes the
// replacement and skips the unit (one byte, one UTF-16 character). The
// output only grows by doubling, so any input, however many bad units it
// holds, converts in linear time.
std::string Convert(void* cd, std::string_view input, std::string_view replacement, bool wideInput) {
  std::string out(input.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(input.data());
  size_t inLeft = input.size();
  size_t used = 0;
  size_t window = kMinWindow;
  while (inLeft > 0) {
    const size_t chunk = std::min(window, inLeft);
    size_t chunkLeft = chunk;
    char* outPtr = out.data() + used;
    size_t outLeft = out.size() - used;
    const size_t rc = iconv(static_cast<iconv_t>(cd), &in, &chunkLeft, &outPtr, &outLeft);
    const int err = errno;
    used = out.size() - outLeft;
    inLeft -= chunk - chunkLeft;
    if (rc != static_cast<size_t>(-1)) {
      window = std::min(window * 2, kMaxWindow);
      continue;
    }
    if (err == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // A unit cut by the end of the window: take a larger one.
    if (err == EINVAL && chunk < inLeft + (chunk - chunkLeft)) {
      window = std::min(window * 2, kMaxWindow);
      continue;
    }
    // EILSEQ, or an incomplete unit at the end: replace one unit and go on.
    size_t skip = wideInput ? UnitBytes(in, inLeft) : 1;
    if (err == EINVAL) skip = inLeft;
    if (skip > inLeft) skip = inLeft;
    if (out.size() - used < replacement.size()) out.resize(std::max(out.size() * 2, used + replacement.size()));
    std::memcpy(out.data() + used, replacement.data(), replacement.size());
    used += replacement.size();
    in += skip;
    inLeft -= skip;
    iconv(static_cast<iconv_t>(cd), nullptr, nullptr, nullptr, nullptr);
    window = kMinWindow;
  }
  // Back to the initial shift state (nothing for the code pages in use).
  while (true) {
    char* outPtr = out.data() + used;
    size_t outLeft = out.size() - used;
    const size_t rc = iconv(static_cast<iconv_t>(cd), nullptr, nullptr, &outPtr, &outLeft);
    used = out.size() - outLeft;
    if (rc == static_cast<size_t>(-1) && errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    break;
  }
  out.resize(used);
  return out;
}

}  // namespace

const char* CodePageCharset(CodePage cp) {
  switch (cp) {
    case CodePage::Ansi: {
      static const std::string ansi = LocaleCharset();
      return ansi.c_str();
    }
    case CodePage::Gbk:
      return "GBK";
    case CodePage::Utf8:
      break;
  }
  return "UTF-8";
}

std::optional<std::string> WideToCodePage(std::u16string_view text, CodePage cp) {
  const char* charset = CodePageCharset(cp);
  IconvPtr cd = OpenConverter(charset, kWideCharset);
  if (!cd) return std::nullopt;
  const bool utf8 = std::strcmp(charset, "UTF-8") == 0;
  std::string_view bytes(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
  return Convert(cd.get(), bytes, utf8 ? "\xEF\xBF\xBD" : "?", true);
}

std::optional<std::u16string> CodePageToWide(std::string_view bytes, CodePage cp) {
  IconvPtr cd = OpenConverter(kWideCharset, CodePageCharset(cp));
  if (!cd) return std::nullopt;
  static constexpr char16_t kReplacement = u'\uFFFD';
  const std::string raw = Convert(
      cd.get(), bytes, std::string_view(reinterpret_cast<const char*>(&kReplacement), sizeof kReplacement), false);
  std::u16string text(raw.size() / sizeof(char16_t), u'\0');
  std::memcpy(text.data(), raw.data(), text.size() * sizeof(char16_t));
  return text;
}

}  // namespace tessmoor
