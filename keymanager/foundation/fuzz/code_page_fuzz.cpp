// Text conversions of bytes and wide text from outside, in every code page.
// UTF-8 decoding replaces what is invalid, so a second round changes nothing.
#include "foundation/support/code_page.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using tessmoor::CodePage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const CodePage cp = static_cast<CodePage>(data[0] % 3);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto wide = tessmoor::CodePageToWide(bytes, cp);
  if (!wide) abort();
  if (wide->size() > bytes.size()) abort();  // no byte gives more than one character

  std::u16string units((size - 1) / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), data + 1, units.size() * 2);
  if (!tessmoor::WideToCodePage(units, cp)) abort();

  if (cp == CodePage::Utf8) {
    const auto narrow = tessmoor::WideToCodePage(*wide, CodePage::Utf8);
    if (!narrow) abort();
    const auto again = tessmoor::CodePageToWide(*narrow, CodePage::Utf8);
    if (!again || *again != *wide) abort();
  }
  return 0;
}
