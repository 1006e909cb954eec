// Test fixture: RSA keys made once by the build (the velk_test_keys target,
// testing/harness/CMakeLists.txt) for tests that need keys but do not test
// making them. The openssl tool takes a good part of a second for each
// 2048-bit key, several seconds on a busy machine, and every test case runs
// in a process of its own that would otherwise make its keys again.
//
// Each call hands out a key that no earlier call of the process handed out,
// so keys a test expects to differ still differ. When the pool has no key of
// that size left (or the build made none), the answer is empty and the
// caller makes its own key.
#ifndef VELK_TESTING_HARNESS_TEST_KEYS_H
#define VELK_TESTING_HARNESS_TEST_KEYS_H

#include <sys/stat.h>

#include <atomic>
#include <string>

namespace velk::testing {

// The most keys the pool holds of one size (testing/harness/CMakeLists.txt
// makes 16 of 2048 bits, 4 of the other sizes).
inline constexpr int kPooledKeys = 16;

// The next unused PEM key file of `bits` bits (1024, 2048 or 2064), or "".
inline std::string PooledRsaKey(int bits) {
#ifdef VELK_BUILD_DIR
  static std::atomic<int> next1024{0}, next2048{0}, next2064{0};
  std::atomic<int>* next = bits == 1024 ? &next1024 : bits == 2048 ? &next2048 : bits == 2064 ? &next2064 : nullptr;
  if (next == nullptr) return {};
  const int n = next->fetch_add(1);
  if (n >= kPooledKeys) return {};
  const std::string path =
      std::string(VELK_BUILD_DIR) + "/testing/keys/rsa" + std::to_string(bits) + "-" + std::to_string(n) + ".pem";
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0 ? path : std::string();
#else
  (void)bits;
  return {};
#endif
}

// A shell command that puts an RSA key of `bits` bits into `out` (a path
// relative to where the command runs): a copy of a pooled key, or a new one.
inline std::string RsaKeyCommand(int bits, const std::string& out) {
  const std::string pooled = PooledRsaKey(bits);
  if (!pooled.empty()) return "cp '" + pooled + "' '" + out + "'";
  return "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out '" + out + "'";
}

}  // namespace velk::testing

#endif
