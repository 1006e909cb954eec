// BSTR allocation and the UTF-8/UTF-16 conversions of the scripting layer.
#include "velk/automation/bstr.h"

#include <cstdlib>
#include <cstring>

namespace {

// The byte count in front of the text, which sits 4 bytes into the block.
constexpr size_t kPrefix = sizeof(uint32_t);
// The largest length whose byte count (and the block) still fits 32 bits.
constexpr UINT kMaxLength = (0x7FFFFFFFu - kPrefix - sizeof(OLECHAR)) / sizeof(OLECHAR);

// The pointer handed out sits kPrefix bytes into the malloc block, so freeing and reading the
// length both step back to the block start.
char* BlockOf(BSTR s) { return reinterpret_cast<char*>(s) - kPrefix; }

// Counts code units up to the first zero; s must not be null.
size_t CodeUnits(const OLECHAR* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* s, UINT len) {
  // With 2-byte code units kMaxLength is 1073741820, so prefix, text and terminator stay below
  // 2^31 bytes.
  if (len > kMaxLength) return nullptr;
  const uint32_t bytes = len * static_cast<uint32_t>(sizeof(OLECHAR));
  // The block holds the 4-byte byte count, the text and one zero code unit, e.g. len 3 needs 4 + 6
  // + 2 = 12 bytes.
  char* block = static_cast<char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &bytes, kPrefix);
  BSTR text = reinterpret_cast<BSTR>(block + kPrefix);
  if (s != nullptr) {
    std::memcpy(text, s, bytes);
  } else {
    // A null source gives a zeroed string of the requested length.
    std::memset(text, 0, bytes);
  }
  // The terminator lets the text be read as zero-terminated, while the prefix keeps the full
  // length, embedded zeros included.
  text[len] = 0;
  return text;
}

BSTR SysAllocString(const OLECHAR* s) {
  if (s == nullptr) return nullptr;
  const size_t n = CodeUnits(s);
  if (n > kMaxLength) return nullptr;
  return SysAllocStringLen(s, static_cast<UINT>(n));
}

void SysFreeString(BSTR s) {
  if (s != nullptr) std::free(BlockOf(s));
}

UINT SysStringByteLen(BSTR s) {
  if (s == nullptr) return 0;
  uint32_t bytes = 0;
  std::memcpy(&bytes, BlockOf(s), kPrefix);
  return bytes;
}

UINT SysStringLen(BSTR s) { return SysStringByteLen(s) / sizeof(OLECHAR); }

namespace velk {

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    char32_t cp = 0;
    size_t extra = 0;
    char32_t min = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, extra = 1, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, extra = 2, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, extra = 3, min = 0x10000;
    } else {
      // A continuation byte with no lead, or a byte 0xF8 to 0xFF, becomes one U+FFFD and only that
      // byte is skipped.
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    size_t k = 1;
    // Takes up to extra continuation bytes, 6 bits each: C3 A9 gives 0x03, then (0x03 << 6) | 0x29
    // = 0xE9; it stops early at end of input or a non-continuation byte.
    for (; k <= extra && i + k < n && (p[i + k] & 0xC0) == 0x80; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    // e.g. C0 80 decodes to 0, below min 0x80, and becomes one U+FFFD covering both bytes; E2 82
    // at the end stops with k = 2 and also gives one.
    if (k <= extra || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // A cut, overlong or out-of-range sequence: one replacement for what
      // was read of it.
      out.push_back(u'\uFFFD');
      i += k;
      continue;
    }
    i += k;
    // Above U+FFFF the value becomes a surrogate pair: 0x1F600 - 0x10000 = 0xF600, giving 0xD800 +
    // 0x3D and 0xDC00 + 0x200.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // Only a high surrogate directly followed by a low one is combined into one code point.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate
    }
    // Below 0x80 is one byte, below 0x800 two, below 0x10000 three, else four; e.g. 0xE9 gives C3
    // A9.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

Bstr Bstr::FromUtf16(std::u16string_view text) {
  // Longer input gives an empty Bstr and no allocation.
  if (text.size() > 0x3FFFFFF0u) return {};
  return Adopt(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
}

Bstr Bstr::FromUtf8(std::string_view text) { return FromUtf16(Utf8ToUtf16(text)); }

// The copy takes its length from the prefix, not a zero scan, so embedded zeros are kept.
Bstr::Bstr(const Bstr& other)
    : s_(other.s_ == nullptr ? nullptr : SysAllocStringLen(other.s_, SysStringLen(other.s_))) {}

}  // namespace velk
