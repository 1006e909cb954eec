// Test kit: a scratch folder and the openssl command-line tool, which makes
// the keys, certificates, CRLs and reference signatures the tests compare
// against.
#ifndef TESSMOOR_FOUNDATION_TESTKIT_OPENSSL_CLI_H
#define TESSMOOR_FOUNDATION_TESTKIT_OPENSSL_CLI_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tessmoor::testkit {

using Bytes = std::vector<uint8_t>;

// A fresh folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-km-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

inline bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Runs a shell command in dir, its output appended to dir/cli.log; true
// when it exits 0.
inline bool Sh(const std::string& dir, const std::string& command) {
  const std::string line = "cd '" + dir + "' && { " + command + " ; } >>cli.log 2>&1";
  const int status = std::system(line.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The standard output of a command run in dir (stderr to cli.log).
inline std::string ShOut(const std::string& dir, const std::string& command) {
  const std::string out = dir + "/cli.out";
  if (!Sh(dir, "{ " + command + " ; } >cli.out")) return "<failed>";
  const Bytes bytes = ReadFile(out);
  std::string text(bytes.begin(), bytes.end());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A detached RSA PKCS#7 of the file `content` in dir, as "openssl cms -sign
// -noattr -nocerts" makes it (SHA-256), exactly `length` bytes long: the
// signer's name is made as long as that takes. Leaves the key in
// "p7len.key", the certificate in "p7len.pem" and "p7len.der" and the
// signature in "p7len.p7"; empty when no name gives that length.
inline Bytes MakeRsaP7OfLength(const std::string& dir, int bits, const std::string& content, size_t length) {
  if (!Sh(dir, "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
                   " -out p7len.key")) {
    return {};
  }
  size_t nameLength = 1;
  for (int attempt = 0; attempt < 8 && nameLength <= 64; ++attempt) {
    const std::string name(nameLength, 'N');
    if (!Sh(dir, "openssl req -new -x509 -key p7len.key -subj /CN=" + name +
                     " -set_serial 1 -days 30 -out p7len.pem && "
                     "openssl x509 -in p7len.pem -outform DER -out p7len.der && "
                     "openssl cms -sign -binary -noattr -nocerts -md sha256 -in '" + content +
                     "' -signer p7len.pem -inkey p7len.key -outform DER -out p7len.p7")) {
      return {};
    }
    Bytes p7 = ReadFile(dir + "/p7len.p7");
    if (p7.size() == length) return p7;
    // One more name byte is one more signature byte.
    if (p7.size() > length) {
      if (p7.size() - length >= nameLength) return {};
      nameLength -= p7.size() - length;
    } else {
      nameLength += length - p7.size();
    }
  }
  return {};
}

}  // namespace tessmoor::testkit

#endif
