// Names of the shared-memory objects that hold the named mutexes.
#ifndef VELK_PLATFORM_CORE_SHM_NAME_H
#define VELK_PLATFORM_CORE_SHM_NAME_H

#include <cstdint>
#include <string>
#include <string_view>

namespace velk {

std::uint64_t fnv1a64(std::string_view text);

// The system root as shared objects are named by it: without trailing
// slashes and with symbolic links resolved when it exists, so that two
// spellings of one folder name the same objects.
std::string canonicalRoot(std::string_view root);

// "/velk-<fnv1a64(root) in hex>-": how the name of every shared object of
// the system root begins.
std::string shmNamePrefix(std::string_view canonicalRoot);

// "/velk-<fnv1a64(root) in hex>-<name>", every character of the name other
// than [A-Za-z0-9_-] replaced by '_': one object per root and name.
std::string mutexShmName(std::string_view canonicalRoot, std::string_view name);

// The mutex's name followed by ".counter": a named counter's object, which a
// mutex name (whose '.' becomes '_') can never give.
std::string counterShmName(std::string_view canonicalRoot, std::string_view name);

// The token identity in lower-case hex: a name part that keeps every
// identity apart, whatever bytes it holds.
std::string hexName(std::string_view identity);

// "/velk-<fnv1a64(root) in hex>-<hexName(tokenId)>.logins": the object whose
// byte-range locks are the login holds on one token.
std::string loginShmName(std::string_view canonicalRoot, std::string_view tokenId);

// The name of the named mutex that is the token's login lock.
std::string loginLockName(std::string_view tokenId);

}  // namespace velk

#endif
