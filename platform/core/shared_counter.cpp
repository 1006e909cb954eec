// System-wide change stamps: the change time of the root's "changes" file
// (see lock_files.h), which an add moves to now. Every account may move it,
// and only to now: a value another account sets costs a reader one more
// refresh, never hides a change. A stamp too close to now to be told from
// a change in the same clock tick or file-time step (whole seconds on some
// file systems) reads as a new value at every read until it is older, so
// two changes in one step are never taken for one.
#include "lock_files.h"

#include "velk/platform.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>

namespace {

// What a read answers without a stamp: each answer new, and above any
// stamp (nanoseconds since 1970 stay below 2^63).
std::uint64_t freshValue() {
  static std::atomic<std::uint64_t> reads{0};
  return (std::uint64_t{1} << 63) | reads.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" VELK_API uint64_t velk_shared_counter_read(const char* name) {
  if (name == nullptr || name[0] == '\0') return freshValue();
  const velk::LockFileOpen file = velk::openLockFile(velk::LockFile::Changes, O_RDONLY);
  const std::int64_t readAt = velk::realNanoseconds();
  struct stat st {};
  if (!file.fd || ::fstat(file.fd.get(), &st) != 0) return freshValue();
  const std::int64_t stamp = velk::nanoseconds(st.st_ctim);
  if (stamp < 0 || velk::racyStamp(stamp, readAt)) return freshValue();
  return static_cast<std::uint64_t>(stamp);
}

extern "C" VELK_API void velk_shared_counter_add(const char* name) {
  if (name == nullptr || name[0] == '\0') return;
  const velk::LockFileOpen file = velk::openLockFile(velk::LockFile::Changes, O_WRONLY);
  if (file.fd) ::futimens(file.fd.get(), nullptr);
}
