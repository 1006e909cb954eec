// The two-call rule as the fuzz targets check it: the length asked first
// (a null buffer), then a buffer of exactly that length and one a unit
// short. Nothing is written past the stated capacity, and a success fits it.
#pragma once

#include "foundation/support/result_codes.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

namespace fuzzcheck {

template <typename T>
void TwoCalls(const std::function<tessmoor::KeyManagerResult(T*, uint32_t*)>& fn) {
  constexpr T kGuard = static_cast<T>(0xA5);
  uint32_t length = 0;
  if (fn(nullptr, &length) != tessmoor::KMR_SUCCESS) return;
  if (length > (1u << 24)) abort();
  for (const uint32_t capacity : {length, length > 0 ? length - 1 : 0u}) {
    std::vector<T> buffer(capacity + 16, kGuard);
    uint32_t stated = capacity;
    const tessmoor::KeyManagerResult result = fn(buffer.data(), &stated);
    for (size_t i = capacity; i < buffer.size(); ++i) {
      if (buffer[i] != kGuard) abort();
    }
    if (result == tessmoor::KMR_SUCCESS && stated > capacity) abort();
  }
}

}  // namespace fuzzcheck
