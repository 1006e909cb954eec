// A process-wide object that is never destroyed. Code that runs after the
// static destructors (exit handlers registered before a library was loaded,
// other libraries' exit code) may still reach it, so it must outlive them.
#pragma once

#include <utility>

namespace velk {

template <class T>
union Immortal {
  T value;
  template <class... Args>
  explicit Immortal(Args&&... args) : value(std::forward<Args>(args)...) {}
  ~Immortal() {}
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;
};

}  // namespace velk
