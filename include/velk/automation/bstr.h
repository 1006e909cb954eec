/* BSTR: the string type of scripting calls. A BSTR points at UTF-16 code
 * units that follow a 32-bit byte count and end in a NUL, as on Windows, so
 * that it can hold NULs of its own and tell its length without scanning.
 * A null BSTR and an empty one are different values: SysAllocString("")
 * gives an empty string that is not null, and only a null pointer is null.
 *
 * Every BSTR comes from these functions and is freed by SysFreeString;
 * velk::Bstr owns one and frees it with its life. */
#ifndef VELK_AUTOMATION_BSTR_H
#define VELK_AUTOMATION_BSTR_H

#include <string>
#include <string_view>
#include <utility>

#include "velk/com.h"

typedef OLECHAR* BSTR;
typedef uint32_t UINT;

// A copy of the NUL-ended text s; null for a null s. Null also when no
// memory is left.
BSTR SysAllocString(const OLECHAR* s);
// A string of len code units, copied from s or, for a null s, zeros.
// Null when len is beyond what a BSTR holds or no memory is left.
BSTR SysAllocStringLen(const OLECHAR* s, UINT len);
// Frees a string from the functions above; null is allowed.
void SysFreeString(BSTR s);
// The length in code units (0 for null).
UINT SysStringLen(BSTR s);
// The length in bytes (0 for null).
UINT SysStringByteLen(BSTR s);

namespace velk {

// UTF-8 to UTF-16 and back; a malformed sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// The owner of one BSTR.
class Bstr {
 public:
  Bstr() = default;
  // Takes over s, which the caller no longer frees.
  static Bstr Adopt(BSTR s) {
    Bstr b;
    b.s_ = s;
    return b;
  }
  // A new string holding text (an empty text gives an empty, non-null one).
  static Bstr FromUtf16(std::u16string_view text);
  static Bstr FromUtf8(std::string_view text);

  Bstr(const Bstr& other);
  Bstr(Bstr&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
  Bstr& operator=(Bstr other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~Bstr() { SysFreeString(s_); }

  bool IsNull() const { return s_ == nullptr; }
  BSTR get() const { return s_; }
  std::u16string_view view() const { return {s_ == nullptr ? u"" : s_, SysStringLen(s_)}; }
  std::string ToUtf8() const { return Utf16ToUtf8(view()); }
  // Frees the held string and gives the slot to a function that stores one.
  BSTR* put() {
    SysFreeString(std::exchange(s_, nullptr));
    return &s_;
  }
  // Hands the string to the caller.
  BSTR release() { return std::exchange(s_, nullptr); }

 private:
  BSTR s_ = nullptr;
};

}  // namespace velk

#endif
