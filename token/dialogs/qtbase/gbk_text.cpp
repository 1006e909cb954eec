#include "qtbase/gbk_text.h"

#include <errno.h>
#include <iconv.h>

#include <QList>

#include <algorithm>

namespace velk::qtbase {
namespace {

// One iconv descriptor for one conversion; closed on every path.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of in, calling onBad(out) and skipping one input unit of
  // unitSize bytes where the input cannot be converted. Linear in the input.
  template <typename OnBad>
  std::string run(std::string_view in, size_t unitSize, OnBad onBad) {
    std::string out;
    out.reserve(in.size() * 2 + 4);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char buffer[256];
    while (srcLeft > 0) {
      char* dst = buffer;
      size_t dstLeft = sizeof buffer;
      const size_t r = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
      out.append(buffer, static_cast<size_t>(dst - buffer));
      if (r != static_cast<size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (a cut sequence at the end): replace one unit.
      const size_t skip = srcLeft < unitSize ? srcLeft : unitSize;
      src += skip;
      srcLeft -= skip;
      onBad(out);
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
  }

 private:
  iconv_t cd_;
};

}  // namespace

QString fromGbk(std::string_view gbk) {
  Iconv cd("UTF-8", "GBK");
  if (!cd.ok()) return QString::fromLatin1(gbk.data(), static_cast<qsizetype>(gbk.size()));
  const std::string utf8 = cd.run(gbk, 1, [](std::string& out) { out += "\xEF\xBF\xBD"; });
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

bool toGbkExact(const QString& text, std::string* gbk) {
  // UTF-32LE written byte by byte, so that a bad character is one 4-byte unit.
  std::string utf32;
  for (const auto c : text.toUcs4()) {
    for (int shift = 0; shift < 32; shift += 8) utf32 += static_cast<char>((c >> shift) & 0xFF);
  }
  Iconv cd("GBK", "UTF-32LE");
  if (!cd.ok()) {
    // Without a converter only ASCII, which GBK holds as it is, is exact.
    *gbk = text.toLatin1().toStdString();
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
  }
  bool exact = true;
  *gbk = cd.run(utf32, 4, [&exact](std::string& out) {
    out += '?';
    exact = false;
  });
  return exact;
}

std::string toGbk(const QString& text) {
  std::string gbk;
  toGbkExact(text, &gbk);
  return gbk;
}

}  // namespace velk::qtbase
