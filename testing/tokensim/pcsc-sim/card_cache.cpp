#include "card_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "velk/immortal.h"

namespace pcscsim {

namespace {

// Test programs go through many token folders: the cache keeps the cards
// used last and closes the files of the others.
constexpr std::size_t kMaxCachedCards = 16;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> readAll(int fd, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

struct CachedCard::Held {
  std::filesystem::path path;
  Fd fd;  // the state file the card was read from or written to
  struct stat stat {};
  std::vector<std::uint8_t> bytes;  // its content
  tokensim::Card card;
  bool matchesFile = true;  // false while the card may differ from the file unsaved
  std::uint64_t lastUse = 0;
};

namespace {

struct Cache {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<CachedCard::Held>> cards;
  std::uint64_t uses = 0;
};

// Freed when the library is unloaded, or at exit after every exit handler.
Cache& cache() {
  static velk::Immortal<Cache> instance;
  return instance.value;
}
__attribute__((destructor)) void freeCache() { std::destroy_at(&cache()); }

std::unique_ptr<CachedCard::Held> takeFromCache(const std::filesystem::path& path) {
  Cache& c = cache();
  const std::lock_guard lock(c.mutex);
  const auto found = c.cards.find(path.string());
  if (found == c.cards.end()) return nullptr;
  std::unique_ptr<CachedCard::Held> held = std::move(found->second);
  c.cards.erase(found);
  return held;
}

void putInCache(std::unique_ptr<CachedCard::Held> held) {
  Cache& c = cache();
  const std::lock_guard lock(c.mutex);
  held->lastUse = ++c.uses;
  c.cards[held->path.string()] = std::move(held);
  while (c.cards.size() > kMaxCachedCards) {
    auto oldest = c.cards.begin();
    for (auto it = c.cards.begin(); it != c.cards.end(); ++it) {
      if (it->second->lastUse < oldest->second->lastUse) oldest = it;
    }
    c.cards.erase(oldest);
  }
}

// Reads the state file through a descriptor that stays open with the card.
std::unique_ptr<CachedCard::Held> loadFromFile(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto bytes = readAll(fd.get(), static_cast<std::size_t>(st.st_size));
  if (!bytes) return nullptr;
  auto card = tokensim::Card::decode(*bytes);
  if (!card) return nullptr;
  return std::unique_ptr<CachedCard::Held>(
      new CachedCard::Held{path, std::move(fd), st, std::move(*bytes), std::move(*card)});
}

}  // namespace

std::optional<CachedCard> CachedCard::take(const TokenFolder& folder, std::string_view reader) {
  const std::filesystem::path path = folder.token(reader);
  std::unique_ptr<Held> held = takeFromCache(path);
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) return std::nullopt;
  if (!held || !sameFile(held->stat, now)) {
    held = loadFromFile(path);
    if (!held) return std::nullopt;
  }
  return CachedCard(std::move(held));
}

CachedCard::CachedCard(std::unique_ptr<Held> held) : held_(std::move(held)) {}
CachedCard::CachedCard(CachedCard&&) noexcept = default;
CachedCard& CachedCard::operator=(CachedCard&&) noexcept = default;

CachedCard::~CachedCard() {
  // A card that may hold changes its file does not is not kept.
  if (held_ && held_->matchesFile) putInCache(std::move(held_));
}

tokensim::Card& CachedCard::card() {
  held_->matchesFile = false;
  return held_->card;
}

LONG CachedCard::commit() {
  Held& h = *held_;
  std::vector<std::uint8_t> bytes = h.card.encode();
  if (bytes == h.bytes) {
    h.matchesFile = true;
    return SCARD_S_SUCCESS;
  }
  // The new state goes to a hidden file of this process first, which then
  // trades places with the token file atomically (that fails when the token
  // file is gone). The descriptor that wrote it stays with the card.
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path dir = h.path.parent_path();
  const std::string name = h.path.filename().string();
  const auto staged = dir / ("." + name + ".sim-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  Fd fd(::open(staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return SCARD_F_COMM_ERROR;
  if (!writeAll(fd.get(), bytes)) {
    ::unlink(staged.c_str());
    return SCARD_F_COMM_ERROR;
  }
  struct stat st {};
  const bool opened = ::fstat(fd.get(), &st) == 0;
  const auto present = [&] {
    std::error_code ec;
    return std::filesystem::is_regular_file(h.path, ec);
  };
  LONG result = SCARD_S_SUCCESS;
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, h.path.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno == ENOENT) {
      result = SCARD_W_REMOVED_CARD;
    } else if (errno == EINVAL && present()) {
      // A file system without exchange: replace, with a small window.
      result = ::rename(staged.c_str(), h.path.c_str()) == 0 ? SCARD_S_SUCCESS : SCARD_F_COMM_ERROR;
    } else {
      result = present() ? SCARD_F_COMM_ERROR : SCARD_W_REMOVED_CARD;
    }
  }
  std::error_code ec;
  std::filesystem::remove(staged, ec);  // the old state, or the unused new one
  if (result != SCARD_S_SUCCESS || !opened) return result;
  h.fd = std::move(fd);
  h.stat = st;
  h.bytes = std::move(bytes);
  h.matchesFile = true;
  return result;
}

void forgetCachedCard(const std::filesystem::path& tokenFile) { takeFromCache(tokenFile); }

}  // namespace pcscsim
