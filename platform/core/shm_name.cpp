/*
 * Builds the POSIX shared-memory object names for one system root. The root is canonicalised,
 * hashed with fnv1a64 into a fixed prefix, and a sanitised name plus a suffix is appended, so
 * processes using the same root and name meet in one object.
 */
#include "shm_name.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace velk {

std::uint64_t fnv1a64(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    // The byte is xored in before the multiply, which is the FNV-1a order.
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

namespace {
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
}  // namespace

std::string canonicalRoot(std::string_view root) {
  const std::string text(root);
  // realpath allocates with malloc, so the buffer is freed; when it fails, as for a missing root,
  // the text is used as given.
  const std::unique_ptr<char, FreeDeleter> resolved(realpath(text.c_str(), nullptr));
  std::string out = resolved ? std::string(resolved.get()) : text;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string shmNamePrefix(std::string_view canonicalRoot) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a64(canonicalRoot)));
  std::string out = "/velk-";
  out += hex;
  out += '-';
  return out;
}

std::string mutexShmName(std::string_view canonicalRoot, std::string_view name) {
  std::string out = shmNamePrefix(canonicalRoot);
  // Every other byte, '/' and '\\' included, becomes '_', so the name stays free of slashes:
  // "Global\\X" ends in "Global_X".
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

std::string hexName(std::string_view identity) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(identity.size() * 2);
  for (unsigned char c : identity) {
    // The high nibble comes first, so byte 0x54 gives "54".
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

std::string loginShmName(std::string_view canonicalRoot, std::string_view tokenId) {
  return mutexShmName(canonicalRoot, hexName(tokenId)) + ".logins";
}

std::string loginLockName(std::string_view tokenId) { return "LOGIN-" + hexName(tokenId); }

}  // namespace velk
