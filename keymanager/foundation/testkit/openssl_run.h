// Test kit: the openssl tool run with an argument list (no shell between)
// in a scratch folder, for tests that pass it binary keys as hex and many
// file names.
#ifndef TESSMOOR_FOUNDATION_TESTKIT_OPENSSL_RUN_H
#define TESSMOOR_FOUNDATION_TESTKIT_OPENSSL_RUN_H

#include "foundation/testkit/openssl_cli.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <span>
#include <string>
#include <vector>

extern char** environ;

namespace tessmoor::testkit {

class OpenSslTool {
 public:
  bool ok() const { return !dir_.path().empty(); }
  std::string Path(const std::string& name) const { return dir_ / name; }

  void Write(const std::string& name, std::span<const uint8_t> bytes) const {
    WriteFile(Path(name), Bytes(bytes.begin(), bytes.end()));
  }
  Bytes Read(const std::string& name) const { return ReadFile(Path(name)); }

  // Runs "openssl args..." in the folder, stdout and stderr into
  // "openssl.log"; true when it exits with 0, else the log is reported as a
  // test failure. Names without a slash are relative to the folder.
  bool Run(const std::vector<std::string>& args) const {
    const bool ok = RunQuiet(args);
    if (!ok) ADD_FAILURE() << "openssl failed: " << Log();
    return ok;
  }

  std::string Log() const {
    const Bytes bytes = Read("openssl.log");
    return {bytes.begin(), bytes.end()};
  }

  // The same without reporting a failure, for runs expected to fail.
  bool RunQuiet(const std::vector<std::string>& args) const {
    std::vector<std::string> full{"openssl"};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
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

 private:
  ScratchDir dir_;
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
inline bool MakeRsaCertificate(const OpenSslTool& cli, const std::string& name, int bits) {
  return cli.Run({"req", "-x509", "-newkey", "rsa:" + std::to_string(bits), "-nodes", "-keyout", name + ".key", "-subj",
                  "/CN=" + name, "-days", "30", "-outform", "DER", "-out", name + ".der"});
}
inline bool MakeSm2Certificate(const OpenSslTool& cli, const std::string& name) {
  return cli.Run({"genpkey", "-algorithm", "SM2", "-out", name + ".key"}) &&
         cli.Run({"req", "-new", "-x509", "-key", name + ".key", "-sm3", "-sigopt", "distid:1234567812345678", "-subj",
                  "/CN=" + name, "-days", "30", "-outform", "DER", "-out", name + ".der"});
}

}  // namespace tessmoor::testkit

#endif
