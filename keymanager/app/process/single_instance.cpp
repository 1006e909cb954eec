#include "app/process/single_instance.h"

#include "foundation/support/trace.h"
#include "velk/platform.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tessmoor::app {
namespace {

constexpr const char* kTag = "CVELKApplication::SingleInstance";
constexpr char kShowRequest[] = "show\n";

// $XDG_RUNTIME_DIR, else a folder of this user's own in /tmp (made 0700,
// refused when it is someone else's or a link).
std::string RuntimeFolder() {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && dir[0] == '/') return dir;
  const std::string dir = "/tmp/velk-runtime-" + std::to_string(getuid());
  mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    return {};
  }
  return dir;
}

// The first 16 hex digits of the SHA-256 of the system root.
std::string RootDigest() {
  const char* root = velk_root();
  char canonical[PATH_MAX];
  const char* text = root != nullptr && realpath(root, canonical) != nullptr ? canonical : (root ? root : "");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text, std::strlen(text), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 8 && i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

bool SocketAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool TellFirst(const std::string& socketPath) {
  sockaddr_un address;
  if (!SocketAddress(socketPath, address)) return false;
  // The first instance may be between taking the lock and listening.
  for (int attempt = 0; attempt < 50; ++attempt) {
    UniqueFd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return false;
    if (connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return send(s.get(), kShowRequest, sizeof kShowRequest - 1, MSG_NOSIGNAL) ==
             static_cast<ssize_t>(sizeof kShowRequest - 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

std::string SingleInstance::LockPath() {
  const std::string folder = RuntimeFolder();
  return folder.empty() ? std::string() : folder + "/velk-tessmoor-" + RootDigest() + ".lock";
}

SingleInstance::SingleInstance(UniqueFd lock, UniqueFd listen, std::string socketPath)
    : lock_(std::move(lock)), listen_(std::move(listen)), socketPath_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
  // The socket goes before the lock, so a later start never finds a
  // socket of a lock nobody holds.
  if (listen_) unlink(socketPath_.c_str());
}

SingleInstance::Outcome SingleInstance::Acquire(std::unique_ptr<SingleInstance>& instance) {
  const std::string lockPath = LockPath();
  if (lockPath.empty()) {
    KM_TRACE_ERROR(kTag, "No runtime folder!");
    return Outcome::Failed;
  }
  const std::string socketPath = lockPath.substr(0, lockPath.size() - 5) + ".sock";
  UniqueFd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    KM_TRACE_ERROR(kTag, "open() failed! errno=%d", errno);
    return Outcome::Failed;
  }
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Outcome::Failed;
    return TellFirst(socketPath) ? Outcome::HandedOver : Outcome::Failed;
  }
  sockaddr_un address;
  UniqueFd listen(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listen || !SocketAddress(socketPath, address)) return Outcome::Failed;
  unlink(socketPath.c_str());  // left by an instance that died
  if (bind(listen.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen.get(), 8) != 0) {
    KM_TRACE_ERROR(kTag, "bind() failed! errno=%d", errno);
    return Outcome::Failed;
  }
  instance.reset(new SingleInstance(std::move(lock), std::move(listen), socketPath));
  return Outcome::First;
}

bool SingleInstance::TakeHandOver() {
  bool show = false;
  for (;;) {
    UniqueFd peer(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) return show;
    // Only the user can reach the socket (its folder is the user's); the
    // request is read with a short wait so a silent peer cannot hold us.
    timeval wait{0, 200000};
    setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char request[sizeof kShowRequest] = {};
    const ssize_t n = recv(peer.get(), request, sizeof request - 1, MSG_WAITALL);
    if (n == static_cast<ssize_t>(sizeof kShowRequest - 1) && std::memcmp(request, kShowRequest, n) == 0) show = true;
  }
}

}  // namespace tessmoor::app
