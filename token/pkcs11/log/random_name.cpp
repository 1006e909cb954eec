// Random container names: the local time and thirteen random characters.
#include "halvex_log.h"

#include "library_context.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace halvex {

CK_RV CIII_GenRandomName(std::span<uint8_t, 32> name, uint32_t* length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ123456789";
  uint8_t random[13] = {};
  // Drawn as 3, 4, 2 and 4 bytes; one draw of 13 gives the same bytes.
  if (!randomBytes(random)) return CKR_FUNCTION_FAILED;
  char c[13];
  for (int i = 0; i < 13; ++i) c[i] = kAlphabet[random[i] % 35];
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%d%d%d%d%d%d-%c%c%c-%c%c%c%c-%c%c-%c%c%c%c",
                              t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                              c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10],
                              c[11], c[12]);
  if (n <= 0 || static_cast<size_t>(n) > name.size()) return CKR_FUNCTION_FAILED;
  std::memcpy(name.data(), text, static_cast<size_t>(n));
  if (length != nullptr) *length = static_cast<uint32_t>(n);
  return CKR_OK;
}

}  // namespace halvex
