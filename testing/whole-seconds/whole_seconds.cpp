// Preloaded into a test program (LD_PRELOAD), this makes every file time the
// C library's stat calls answer a whole second, as a file system that keeps
// no finer times does (ext3, ext4 made with 128-byte inodes, many network
// file systems): a time is cut to its second, so two times in one second
// read the same. The times kept on disk are untouched; only what is read
// is cut, which is all a reader of such a file system sees.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <initializer_list>

namespace {

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

template <typename Stat>
int cut(int rc, Stat* st) {
  if (rc == 0) {
    st->st_atim.tv_nsec = 0;
    st->st_mtim.tv_nsec = 0;
    st->st_ctim.tv_nsec = 0;
  }
  return rc;
}

}  // namespace

// Each stand-in calls the C library's own function and cuts its answer.
#define WHOLE_SECONDS_STAT(name, Params, Args)                                 \
  extern "C" __attribute__((visibility("default"))) int name Params noexcept { \
    static const auto real = next<int(*) Params>(#name);                       \
    return real == nullptr ? -1 : cut(real Args, st);                           \
  }

WHOLE_SECONDS_STAT(stat, (const char* path, struct stat* st), (path, st))
WHOLE_SECONDS_STAT(lstat, (const char* path, struct stat* st), (path, st))
WHOLE_SECONDS_STAT(fstat, (int fd, struct stat* st), (fd, st))
WHOLE_SECONDS_STAT(fstatat, (int dir, const char* path, struct stat* st, int flags),
                   (dir, path, st, flags))
WHOLE_SECONDS_STAT(stat64, (const char* path, struct stat64* st), (path, st))
WHOLE_SECONDS_STAT(lstat64, (const char* path, struct stat64* st), (path, st))
WHOLE_SECONDS_STAT(fstat64, (int fd, struct stat64* st), (fd, st))
WHOLE_SECONDS_STAT(fstatat64, (int dir, const char* path, struct stat64* st, int flags),
                   (dir, path, st, flags))

extern "C" __attribute__((visibility("default"))) int statx(int dir, const char* path, int flags,
                                                              unsigned int mask, struct statx* st) noexcept {
  static const auto real = next<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
  const int rc = real == nullptr ? -1 : real(dir, path, flags, mask, st);
  if (rc == 0) {
    for (struct statx_timestamp* t : {&st->stx_atime, &st->stx_btime, &st->stx_ctime, &st->stx_mtime}) {
      t->tv_nsec = 0;
    }
  }
  return rc;
}
