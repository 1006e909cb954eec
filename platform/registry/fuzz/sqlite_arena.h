// SQLite's own heap for the registry fuzz target. Debian's SQLite is built
// without lookaside, so every statement costs dozens of small allocations;
// under ASan each one is filled, stack-traced and quarantined, which made
// the target spend most of its time in the allocator. SQLite is not
// instrumented, so its internal blocks gain little from ASan: they come from
// size-classed free lists here instead (the registry's and the target's own
// allocations stay under ASan). Installed before SQLite's first use.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace fuzzinput {

class SqliteArena {
 public:
  static void Install() {
    static const sqlite3_mem_methods kMethods = {&Malloc, &Free, &Realloc, &Size, &Roundup,
                                                 &Init,   &Shutdown, nullptr};
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &kMethods) != SQLITE_OK) abort();
  }

 private:
  // Blocks of 2^k bytes (k 4..20) carry their class in an 16-byte header;
  // larger ones go to malloc whole (class 0).
  static constexpr int kMinClass = 4;
  static constexpr int kMaxClass = 20;
  static constexpr std::size_t kHeader = 16;

  struct FreeBlock {
    FreeBlock* next;
  };
  static inline FreeBlock* free_[kMaxClass + 1] = {};
  static inline std::mutex lock_;

  static int ClassOf(std::size_t n) {
    int k = kMinClass;
    while ((std::size_t{1} << k) < n) ++k;
    return k;
  }
  static void* Malloc(int n) {
    if (n <= 0) return nullptr;
    const std::size_t want = static_cast<std::size_t>(n) + kHeader;
    const int k = ClassOf(want);
    unsigned char* block = nullptr;
    if (k > kMaxClass) {
      block = static_cast<unsigned char*>(std::malloc(want));
      if (block == nullptr) return nullptr;
      std::uint64_t size = want;
      std::memcpy(block, &size, 8);
      block[8] = 0;
      return block + kHeader;
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (free_[k] != nullptr) {
        block = reinterpret_cast<unsigned char*>(free_[k]);
        free_[k] = free_[k]->next;
      }
    }
    if (block == nullptr) {
      block = static_cast<unsigned char*>(std::malloc(std::size_t{1} << k));
      if (block == nullptr) return nullptr;
    }
    std::uint64_t size = (std::size_t{1} << k);
    std::memcpy(block, &size, 8);
    block[8] = static_cast<unsigned char>(k);
    return block + kHeader;
  }
  static void Free(void* p) {
    if (p == nullptr) return;
    unsigned char* block = static_cast<unsigned char*>(p) - kHeader;
    const int k = block[8];
    if (k == 0) {
      std::free(block);
      return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    auto* f = reinterpret_cast<FreeBlock*>(block);
    f->next = free_[k];
    free_[k] = f;
  }
  static int Size(void* p) {
    if (p == nullptr) return 0;
    std::uint64_t size = 0;
    std::memcpy(&size, static_cast<unsigned char*>(p) - kHeader, 8);
    return static_cast<int>(size - kHeader);
  }
  static void* Realloc(void* p, int n) {
    void* q = Malloc(n);
    if (q == nullptr) return nullptr;
    const int old = Size(p);
    std::memcpy(q, p, static_cast<std::size_t>(old < n ? old : n));
    Free(p);
    return q;
  }
  static int Roundup(int n) { return (n + 7) & ~7; }
  static int Init(void*) { return SQLITE_OK; }
  static void Shutdown(void*) {}
};

}  // namespace fuzzinput
