// System-wide named counters: one 64-bit word in POSIX shared memory per
// root and name, mapped once per process and kept until the process ends.
#include "shm_name.h"
#include "system_root.h"

#include "velk/immortal.h"
#include "velk/platform.h"
#include "velk/shared_open.h"
#include "velk/unique_fd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free,
              "the counter must work across processes");

struct CounterTable {
  std::mutex lock;
  std::unordered_map<std::string, std::uint64_t*> byName;
};

// Never destroyed: counters may be read from other libraries' exit code.
CounterTable& table() {
  static velk::Immortal<CounterTable> instance;
  return instance.value;
}

// Opens or creates the object and maps its word. A new object reads as
// zeros, so no process needs to initialise it: whoever finds it shorter
// than the word extends it, and extending twice to one size is harmless.
std::uint64_t* mapCounter(const std::string& shmName) {
  const velk::SharedOpen opened = velk::openShared(
      [&](int extra) { return shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC | extra, 0666); });
  const velk::UniqueFd& fd = opened.fd;
  if (!fd) return nullptr;
  // System-wide like the named mutexes: every user's processes share it.
  if (opened.created) fchmod(fd.get(), 0666);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return nullptr;
  if (static_cast<std::size_t>(st.st_size) < sizeof(std::uint64_t) &&
      ftruncate(fd.get(), sizeof(std::uint64_t)) != 0) {
    return nullptr;
  }
  void* p = mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint64_t*>(p);
}

// The counter's word, mapped on first use; null when it cannot be mapped
// (tried again at the next call).
std::uint64_t* counterWord(const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  const std::string shmName = velk::counterShmName(velk::canonicalSystemRoot(), name);
  CounterTable& t = table();
  std::lock_guard guard(t.lock);
  if (auto it = t.byName.find(shmName); it != t.byName.end()) return it->second;
  std::uint64_t* word = mapCounter(shmName);
  if (word != nullptr) t.byName.emplace(shmName, word);
  return word;
}

// What a read answers without a counter: each answer new, and far above
// any count a real counter reaches.
std::uint64_t unmappedValue() {
  static std::atomic<std::uint64_t> failures{0};
  return (std::uint64_t{1} << 63) | failures.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" VELK_API uint64_t velk_shared_counter_read(const char* name) {
  std::uint64_t* word = counterWord(name);
  if (word == nullptr) return unmappedValue();
  return std::atomic_ref<std::uint64_t>(*word).load(std::memory_order_acquire);
}

extern "C" VELK_API void velk_shared_counter_add(const char* name) {
  std::uint64_t* word = counterWord(name);
  if (word == nullptr) return;
  std::atomic_ref<std::uint64_t>(*word).fetch_add(1, std::memory_order_acq_rel);
}
