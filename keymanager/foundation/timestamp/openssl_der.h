// The DER of an OpenSSL object through its i2d function.
#ifndef TESSMOOR_FOUNDATION_TIMESTAMP_OPENSSL_DER_H
#define TESSMOOR_FOUNDATION_TIMESTAMP_OPENSSL_DER_H

#include <cstdint>
#include <vector>

namespace tessmoor {

// Empty when the object cannot be encoded.
template <typename T>
std::vector<uint8_t> EncodeDer(int (*i2d)(const T*, unsigned char**), const T* object) {
  const int length = object != nullptr ? i2d(object, nullptr) : 0;
  if (length <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(length));
  unsigned char* p = der.data();
  if (i2d(object, &p) != length) return {};
  return der;
}

}  // namespace tessmoor

#endif
