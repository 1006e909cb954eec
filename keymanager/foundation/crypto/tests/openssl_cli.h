// The openssl command-line tool as the outside reference of the tests:
// runs it in a private temporary folder and reads and writes files there.
#ifndef TESSMOOR_CRYPTO_TESTS_OPENSSL_CLI_H
#define TESSMOOR_CRYPTO_TESTS_OPENSSL_CLI_H

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

extern char** environ;

namespace tessmoor::testing_openssl {

class OpenSslCli {
 public:
  OpenSslCli() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessmoor-ossl-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~OpenSslCli() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  OpenSslCli(const OpenSslCli&) = delete;
  OpenSslCli& operator=(const OpenSslCli&) = delete;

  bool ok() const { return !dir_.empty(); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  void Write(const std::string& name, std::span<const uint8_t> bytes) const {
    std::ofstream f(Path(name), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void WriteText(const std::string& name, const std::string& text) const {
    Write(name, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }
  std::vector<uint8_t> Read(const std::string& name) const {
    std::ifstream f(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

  // Runs "openssl args..." in the folder, stdout and stderr into
  // "openssl.log"; true when it exits with 0, else the log is reported as a
  // test failure. Names without a slash are relative to the folder.
  bool Run(const std::vector<std::string>& args) const {
    const bool ok = RunQuiet(args);
    if (!ok) ADD_FAILURE() << "openssl failed: " << Log();
    return ok;
  }
  // For a command that is expected to fail: true when it fails.
  bool RunFails(const std::vector<std::string>& args) const { return !RunQuiet(args); }

  std::string Log() const {
    const std::vector<uint8_t> bytes = Read("openssl.log");
    return {bytes.begin(), bytes.end()};
  }

 private:
  bool RunQuiet(const std::vector<std::string>& args) const {
    std::vector<std::string> full{"openssl"};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    const std::string log = Path("openssl.log");
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::filesystem::path dir_;
};

inline std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// A key in "<name>.key" (PEM) and a self-signed certificate for it in
// "<name>.der": RSA of the given size, or SM2 signed with the default
// identity.
inline bool MakeRsaCertificate(const OpenSslCli& cli, const std::string& name, int bits) {
  return cli.Run({"req", "-x509", "-newkey", "rsa:" + std::to_string(bits), "-nodes", "-keyout", name + ".key", "-subj",
                  "/CN=" + name, "-days", "30", "-outform", "DER", "-out", name + ".der"});
}
inline bool MakeSm2Certificate(const OpenSslCli& cli, const std::string& name) {
  return cli.Run({"genpkey", "-algorithm", "SM2", "-out", name + ".key"}) &&
         cli.Run({"req", "-new", "-x509", "-key", name + ".key", "-sm3", "-sigopt", "distid:1234567812345678", "-subj",
                  "/CN=" + name, "-days", "30", "-outform", "DER", "-out", name + ".der"});
}

}  // namespace tessmoor::testing_openssl

#endif
