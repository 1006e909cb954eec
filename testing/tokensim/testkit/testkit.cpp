/*
 * Sets up a private emulated-token folder for one test. SimFolder creates two fresh temporary
 * directories, points TOKENSIM_DIR and VELK_ROOT at them, and on destruction restores the earlier
 * values and deletes both directories. Each reader's state is kept in files named after the reader
 * plus a suffix (.token, .inserted, .empty, .pulled, .faults, .trace), which the methods write and
 * read directly. Fault lines are appended only while FolderLockHolder holds an exclusive flock on
 * the folder's .lock file. parseTrace turns trace text into direction-and-bytes records, and
 * Sm4Ecb runs SM4-ECB through OpenSSL.
 */
#include "testkit.h"

#include <algorithm>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tokensim::testkit {

namespace fs = std::filesystem;

namespace {

// mkdtemp fills in the trailing six X's inside pattern's own buffer, so the returned path is the
// directory it created. An unset or empty TMPDIR falls back to /tmp.
fs::path makeTempDir(const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp")) + "/" + prefix;
  pattern += "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  return pattern;
}

std::optional<std::string> getEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// A saved value is set again and an absent one is unset, so a variable that did not exist before
// does not linger afterwards as an empty one.
void restoreEnv(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

// The folder lock of libpcsc-sim, so that a fault line is never added while
// the library rewrites the file. A transaction that this same process holds
// on the folder would block it: that is reported instead of waiting forever.
class FolderLockHolder {
 public:
  explicit FolderLockHolder(const fs::path& dir) {
    fd_ = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open lock file");
    // Retries a non-blocking lock every 10 ms, also after EINTR. After 1001 failed tries, about
    // ten seconds, it gives up instead of waiting.
    for (int attempt = 0; ::flock(fd_, LOCK_EX | LOCK_NB) != 0; ++attempt) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        ::close(fd_);
        throw std::system_error(errno, std::generic_category(), "flock");
      }
      if (attempt == 1000) {
        ::close(fd_);
        throw std::runtime_error("token folder stays locked (a transaction held by this test?)");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Closing the descriptor also releases the flock taken in the constructor.
  ~FolderLockHolder() { ::close(fd_); }
  FolderLockHolder(const FolderLockHolder&) = delete;
  FolderLockHolder& operator=(const FolderLockHolder&) = delete;

 private:
  int fd_ = -1;
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

SimFolder::SimFolder()
    : dir_(makeTempDir("tokensim")),
      root_(makeTempDir("velkroot")),
      savedTokensimDir_(getEnv("TOKENSIM_DIR")),
      savedVelkRoot_(getEnv("VELK_ROOT")) {
  ::setenv("TOKENSIM_DIR", dir_.c_str(), 1);
  ::setenv("VELK_ROOT", root_.c_str(), 1);
}

SimFolder::~SimFolder() {
  restoreEnv("TOKENSIM_DIR", savedTokensimDir_);
  restoreEnv("VELK_ROOT", savedVelkRoot_);
  std::error_code ec;
  fs::remove_all(dir_, ec);
  fs::remove_all(root_, ec);
}

fs::path SimFolder::file(std::string_view reader, std::string_view suffix) const {
  std::string name(reader);
  name += suffix;
  return dir_ / name;
}

fs::path SimFolder::tokenFile(std::string_view reader) const { return file(reader, ".token"); }

void SimFolder::insert(std::string_view reader, const FactorySettings& settings) const {
  // A new insertion number first: a connection to the token that was there
  // finds its token gone, as a real reader tells it.
  static std::atomic<std::uint64_t> insertions{0};
  {
    std::ofstream out(file(reader, ".inserted"), std::ios::trunc);
    // The pid fills the high 32 bits and a per-process counter the low bits, so processes running
    // at the same time write different numbers. For example, pid 4242 on its third insert writes
    // 4242<<32 | 3.
    out << (static_cast<std::uint64_t>(::getpid()) << 32 | ++insertions) << '\n';
    if (!out.flush()) throw std::runtime_error("cannot write the insertion of " + std::string(reader));
  }
  if (!Card::factory(settings).save(tokenFile(reader)))
    throw std::runtime_error("cannot write " + tokenFile(reader).string());
}

bool SimFolder::remove(std::string_view reader) const {
  std::error_code ec;
  // The result only reports whether a token file existed. The .inserted file is removed either
  // way, and its error is ignored.
  const bool removed = fs::remove(tokenFile(reader), ec);
  fs::remove(file(reader, ".inserted"), ec);
  return removed;
}

void SimFolder::addEmptyReader(std::string_view reader) const {
  // Append mode creates the file if needed without erasing lines already in it; those lines are
  // what refusedConnects counts.
  std::ofstream out(file(reader, ".empty"), std::ios::app);
  if (!out.flush()) throw std::runtime_error("cannot write the empty reader " + std::string(reader));
}

std::size_t SimFolder::refusedConnects(std::string_view reader) const {
  const std::string text = readFile(file(reader, ".empty"));
  // Counts one refused connection per newline. A missing file reads as empty, so the count is 0.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool SimFolder::putBack(std::string_view reader) const {
  std::error_code ec;
  // Fails, returning false, when no .pulled file exists. If a .token file is already there, the
  // rename replaces it.
  fs::rename(file(reader, ".pulled"), tokenFile(reader), ec);
  return !ec;
}

std::optional<Card> SimFolder::load(std::string_view reader) const { return Card::load(tokenFile(reader)); }

void SimFolder::addFault(std::string_view reader, std::string_view line) const {
  // The lock lives until the end of the function, so it is released only after the line has been
  // flushed.
  FolderLockHolder lock(dir_);
  std::ofstream out(file(reader, ".faults"), std::ios::app);
  out << line << '\n';
  if (!out.flush()) throw std::runtime_error("cannot write the faults file");
}

std::vector<std::string> SimFolder::pendingFaults(std::string_view reader) const {
  std::vector<std::string> lines;
  std::istringstream text(readFile(file(reader, ".faults")));
  // Blank lines are skipped, so they never count as pending faults.
  for (std::string line; std::getline(text, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

void SimFolder::enableTrace(std::string_view reader) const {
  // Creates the file or empties it, so any trace already recorded for the reader is discarded.
  std::ofstream out(file(reader, ".trace"), std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create the trace file");
}

std::vector<TraceLine> SimFolder::trace(std::string_view reader) const {
  return parseTrace(readFile(file(reader, ".trace")));
}

std::vector<TraceLine> parseTrace(std::string_view text) {
  std::vector<TraceLine> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // When there is no newline, the remainder is the last line and text becomes empty, which ends
    // the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    // A line needs a direction mark, a space and an even number of hex digits. "> 8050ab" has size
    // 8 and is accepted, "< " is an empty answer, and "> 900" has size 5 and is rejected.
    if (line.size() < 2 || (line[0] != '>' && line[0] != '<') || line[1] != ' ' || line.size() % 2 != 0)
      throw std::runtime_error("bad trace line: " + std::string(line));
    TraceLine parsed{line[0], {}};
    for (std::size_t i = 2; i < line.size(); i += 2) {
      const int hi = hexDigit(line[i]);
      const int lo = hexDigit(line[i + 1]);
      if (hi < 0 || lo < 0) throw std::runtime_error("bad trace line: " + std::string(line));
      // Each pair of digits becomes one byte, for example "ab" gives 10<<4 | 11 = 0xAB.
      parsed.bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    lines.push_back(std::move(parsed));
  }
  return lines;
}

std::vector<std::uint8_t> Sm4Ecb(const std::array<std::uint8_t, 16>& key,
                                 const std::vector<std::uint8_t>& in) {
  // Leaves room for one extra block. With padding switched off, whole 16-byte blocks encrypt to
  // the same length, so 32 bytes in give 32 bytes out after the resize.
  std::vector<std::uint8_t> out(in.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

}  // namespace tokensim::testkit
