#include "shm_name.h"

#include <cstdio>

namespace velk {

std::uint64_t fnv1a64(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string mutexShmName(std::string_view canonicalRoot, std::string_view name) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a64(canonicalRoot)));
  std::string out = "/velk-";
  out += hex;
  out += '-';
  for (char c : name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    out += keep ? c : '_';
  }
  return out;
}

std::string counterShmName(std::string_view canonicalRoot, std::string_view name) {
  return mutexShmName(canonicalRoot, name) + ".counter";
}

}  // namespace velk
