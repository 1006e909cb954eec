// The velkreg program, run as a setup script would run it.
#include "registry_fixture.h"

#include <fcntl.h>

#include <fstream>

namespace {

using namespace regtest;
using namespace std::string_literals;

// One run of the tool: the exit status, or -1 if it did not exit normally or was never started,
// followed by its stdout and stderr.
struct ToolRun {
  int exit = -1;
  std::string out;
  std::string err;
};

// Reads until EOF and then closes fd. EOF only arrives once every write end is closed, which is
// why the parent closes its copies before draining.
std::string drain(int fd) {
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Runs velkreg with args (as uid when uid >= 0, with XDG_DATA_HOME set to
// dataHome when given).
ToolRun velkreg(const std::vector<std::string>& args, int uid = -1,
                const std::string& dataHome = "") {
  // VELK_BUILD_DIR comes from the build, so the tool under test is the one just built.
  const std::string program = VELK_BUILD_DIR "/bin/velkreg";
  int out[2];
  int err[2];
  // If a pipe cannot be made, a default ToolRun with exit -1 is returned.
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    if (!dataHome.empty()) setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    // Exit code 127 reports a failed switch of uid. UsersCannotWriteTheMachineHive turns it into a
    // skip.
    if (uid >= 0 && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)) {
      _exit(127);
    }
    // argv[0] is the program path. execv takes non-const pointers, hence the casts on strings that
    // outlive the call.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only if execv fails, so 126 tells that failure apart from the tool's own exit codes.
    _exit(126);
  }
  // Without these closes the parent would hold write ends open, and drain would never see EOF.
  close(out[1]);
  close(err[1]);
  ToolRun run;
  // stderr stays small, so reading stdout to its end first cannot block.
  run.out = drain(out[0]);
  run.err = drain(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class Velkreg : public RegistryTest {
 protected:
  std::string writeFile(const std::string& text) {
    // Numbering lets one test write several import files. They sit below root_, so TearDown
    // removes them.
    const std::string path = root_ + "/import-" + std::to_string(files_++) + ".txt";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  int files_ = 0;
};

// The steps share one hive and run in order, each depending on what the earlier steps left. Exit 1
// means a missing key or value, and exit 2 means a usage error.
TEST_F(Velkreg, SetGetListDelete) {
  const std::string key = "HKCU\\Software\\Velk\\Tool";
  struct Step {
    std::vector<std::string> args;
    int exit;
    const char* out;  // nullptr: not checked
  };
  // Trace: dword 10 is printed in decimal and as eight hex digits, giving "10 (0x0000000a)".
  // Binary accepts comma-separated or run-together hex and prints lower case without commas. "@"
  // names the default value, which get reads when no name is given.
  const Step steps[] = {
      {{"set", key, "Path", "sz", "C:\\velk\\skf.dll"}, 0, ""},
      {{"get", key, "Path"}, 0, "C:\\velk\\skf.dll\n"},
      {{"set", "HKEY_CURRENT_USER\\Software\\Velk\\Tool", "Count", "dword", "10"}, 0, ""},
      {{"get", "hkcu\\software\\velk\\tool", "COUNT"}, 0, "10 (0x0000000a)\n"},
      {{"set", key, "Mask", "dword", "0xFFFFFFFF"}, 0, ""},
      {{"get", key, "Mask"}, 0, "4294967295 (0xffffffff)\n"},
      {{"set", key, "Blob", "binary", "01,02,ff"}, 0, ""},
      {{"get", key, "Blob"}, 0, "0102ff\n"},
      {{"set", key, "Raw", "binary", "00A0"}, 0, ""},
      {{"get", key, "Raw"}, 0, "00a0\n"},
      {{"set", key, "List", "multi_sz", "a b", "c|d"}, 0, ""},
      {{"get", key, "List"}, 0, "a b\nc|d\n"},
      {{"set", key, "Empty", "multi_sz"}, 0, ""},
      {{"get", key, "Empty"}, 0, "\n"},
      {{"set", key, "@", "sz", "the default"}, 0, ""},
      {{"get", key}, 0, "the default\n"},
      {{"set", key + "\\Sub", "x", "sz", "y"}, 0, ""},
      {{"delete", key, "Raw"}, 0, ""},
      {{"list", key}, 0,
       "Sub\\\n@=sz:the default\n\"Blob\"=hex:01,02,ff\n\"Count\"=dword:0000000a\n"
       "\"Empty\"=multi_sz:\n\"List\"=multi_sz:a b|c|d\n\"Mask\"=dword:ffffffff\n"
       "\"Path\"=sz:C:\\velk\\skf.dll\n"},
      {{"get", key, "Raw"}, 1, ""},
      {{"delete", key, "Raw"}, 1, ""},
      {{"get", "HKCU\\Software\\Nothing", "x"}, 1, ""},
      {{"delete", key}, 0, ""},
      {{"get", key, "Path"}, 1, ""},
      {{"get", key + "\\Sub", "x"}, 1, ""},
      {{"list", key}, 1, ""},
      {{"delete", key}, 1, ""},
      // Usage errors.
      {{}, 2, ""},
      {{"get"}, 2, ""},
      {{"frobnicate", key}, 2, ""},
      {{"get", "HKXX\\Software"}, 2, ""},
      {{"get", key, "a", "b"}, 2, ""},
      {{"set", key, "n", "dword", "ten"}, 2, ""},
      {{"set", key, "n", "dword", "4294967296"}, 2, ""},
      {{"set", key, "n", "qword", "1"}, 2, ""},
      {{"set", key, "n", "binary", "abc"}, 2, ""},
      {{"set", key, "n", "sz"}, 2, ""},
      {{"set", key, "n", "sz", "a", "b"}, 2, ""},
      {{"delete", "HKCU"}, 2, ""},
      {{"import"}, 2, ""},
      {{"--help"}, 0, nullptr},
  };
  for (const auto& step : steps) {
    std::string text;
    // Brackets each argument in the failure message, so empty arguments and embedded spaces stay
    // visible.
    for (const auto& a : step.args) text += " [" + a + "]";
    const ToolRun run = velkreg(step.args);
    EXPECT_EQ(run.exit, step.exit) << text << "\n" << run.err;
    if (step.out != nullptr) {
      EXPECT_EQ(run.out, step.out) << text;
    }
  }
  // Usage errors wrote nothing.
  EXPECT_EQ(readAt(VELK_HKEY_CURRENT_USER, "Software\\Velk\\Tool", "n").err,
            VELK_ERROR_FILE_NOT_FOUND);
}

TEST_F(Velkreg, ImportWritesWhatTheFileSays) {
  const bool root = geteuid() == 0;
  // Mixes CRLF and LF line ends, a comment, a blank line and leading spaces. SdkPath keeps its two
  // trailing spaces even though the CR after them is stripped.
  std::string text =
      "; written by the installer\r\n"
      "\r\n"
      "[HKCU\\Software\\Velk\\VELKUKeyManager]\r\n"
      "\"SdkPath\"=sz:C:\\Program Files\\VELK\\skf.dll  \r\n"
      "  \"LogLevel\"=dword:0000000a\n"
      "\"Seed\"=hex:01,02,ff\n"
      "\"Empty\"=hex:\n"
      "\"Sites\"=multi_sz:https://a.example|https://b.example\n"
      "\"Quote\\\"d\"=sz:q\n"
      "@=sz:default text\n"
      "[HKEY_CURRENT_USER\\Software\\Velk\\Empty Key]\n";
  // Only root can write the machine hive, so the HKLM section is added only then.
  if (root) text += "[HKLM\\SOFTWARE\\VELK\\VELKUKeyManager\\Maker]\n\"Type\"=dword:00000003\n";
  const ToolRun run = velkreg({"import", writeFile(text)});
  ASSERT_EQ(run.exit, 0) << run.err;

  const char* key = "Software\\Velk\\VELKUKeyManager";
  struct Case {
    const char* name;
    std::uint32_t type;
    Bytes data;
  };
  const Case cases[] = {
      {"SdkPath", VELK_REG_SZ, sz("C:\\Program Files\\VELK\\skf.dll  ")},
      {"LogLevel", VELK_REG_DWORD, dword(10)},
      {"Seed", VELK_REG_BINARY, {0x01, 0x02, 0xff}},
      {"Empty", VELK_REG_BINARY, {}},
      {"Sites", VELK_REG_MULTI_SZ,
       [] {
         // multi_sz data is each string with its NUL, followed by one more NUL at the end.
         Bytes b = sz("https://a.example");
         const Bytes second = sz("https://b.example");
         b.insert(b.end(), second.begin(), second.end());
         b.push_back(0);
         return b;
       }()},
      {"Quote\"d", VELK_REG_SZ, sz("q")},
      {"", VELK_REG_SZ, sz("default text")},
  };
  for (const auto& c : cases) {
    const Read r = readAt(VELK_HKEY_CURRENT_USER, key, c.name);
    EXPECT_EQ(r.err, VELK_ERROR_SUCCESS) << c.name;
    EXPECT_EQ(r.type, c.type) << c.name;
    EXPECT_EQ(r.data, c.data) << c.name;
  }
  // A section with no values still creates its key.
  VELK_HKEY empty = nullptr;
  EXPECT_EQ(velk_reg_open_key(VELK_HKEY_CURRENT_USER, "Software\\Velk\\Empty Key", VELK_KEY_READ,
                              &empty),
            0);
  velk_reg_close_key(empty);
  if (root) {
    EXPECT_EQ(readAt(VELK_HKEY_LOCAL_MACHINE, "SOFTWARE\\VELK\\VELKUKeyManager\\Maker", "Type").data,
              dword(3));
  }
}

TEST_F(Velkreg, AMalformedImportWritesNothing) {
  struct Case {
    std::string badLine;
    const char* why;
  };
  // The s suffix keeps the embedded NUL inside std::string, where a C string would end at it.
  const Case cases[] = {
      // What the registry would refuse or cut short is refused up front.
      {"\"Cut\0Short\"=sz:x"s, "NUL"},
      {"[HKCU\\Software\\Velk\0Imported]"s, "NUL"},
      // Text that a listing could not give back as it was.
      {"\"Text\"=sz:cut\0short"s, "NUL"},
      {"\"Text\"=multi_sz:a|b\0c"s, "NUL"},
      {"\"Text\"=sz:ends in CR\r\r"s, "CR"},
      {"\"Text\"=multi_sz:a|ends in CR\r\r"s, "CR"},
      {"[HKCU\\Software\\" + std::string(256, 'k') + "\\Sub]", "longer than 255"},
      {"\"" + std::string(16384, 'v') + "\"=sz:x", "longer than 16383"},
      {"\"Bad\"=dword:xyz", "dword"},
      {"\"Bad\"=dword:123456789", "dword"},
      {"\"Bad\"=qword:1", "unknown type"},
      {"\"Bad\"=hex:1,2", "hex"},
      {"\"Bad\"=hex:01,", "hex"},
      {"\"Bad\"=multi_sz:a||b", "multi_sz"},
      {"\"Bad\"=sz", "TYPE:DATA"},
      {"\"Bad=sz:x", "\"Name\""},
      {"Bad=sz:x", "\"Name\""},
      {"[HKXX\\Software\\Velk]", "HKLM"},
      {"[HKCU\\Software\\Velk", "]"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("[HKCU\\Software\\Velk\\Imported]\n") +
                             "\"Good\"=sz:written first\n" + "; comment\n" + "\n" + c.badLine + "\n" +
                             "\"After\"=sz:x\n" + "[HKCU\\Software\\Velk\\Later]\n";
    const ToolRun run = velkreg({"import", writeFile(text)});
    EXPECT_EQ(run.exit, 1) << c.badLine;
    EXPECT_NE(run.err.find("line 5"), std::string::npos) << c.badLine << ": " << run.err;
    EXPECT_NE(run.err.find(c.why), std::string::npos) << c.badLine << ": " << run.err;
    VELK_HKEY key = nullptr;
    EXPECT_EQ(velk_reg_open_key(VELK_HKEY_CURRENT_USER, "Software\\Velk\\Imported", VELK_KEY_READ,
                                &key),
              VELK_ERROR_FILE_NOT_FOUND)
        << c.badLine;
    // Not even the parent key may exist. The whole file is checked before anything is written.
    EXPECT_EQ(velk_reg_open_key(VELK_HKEY_CURRENT_USER, "Software\\Velk", VELK_KEY_READ, &key),
              VELK_ERROR_FILE_NOT_FOUND)
        << c.badLine;
  }
  const ToolRun valueFirst = velkreg({"import", writeFile("\"Orphan\"=sz:x\n")});
  EXPECT_EQ(valueFirst.exit, 1);
  EXPECT_NE(valueFirst.err.find("line 1"), std::string::npos) << valueFirst.err;
  EXPECT_EQ(velkreg({"import", root_ + "/no-such-file"}).exit, 1);
}

TEST_F(Velkreg, UsersCannotWriteTheMachineHive) {
  if (geteuid() != 0) {
    // This user is already unprivileged.
    EXPECT_EQ(velkreg({"set", "HKLM\\SOFTWARE\\VELK", "x", "sz", "y"}).exit, 1);
    return;
  }
  ASSERT_EQ(velkreg({"set", "HKLM\\SOFTWARE\\VELK", "Version", "sz", "1.0"}).exit, 0);
  openRootToOthers();
  const std::string file = writeFile(
      "[HKCU\\Software\\Velk]\n\"Mine\"=sz:x\n[HKLM\\SOFTWARE\\VELK]\n\"Version\"=sz:2.0\n");
  // The file is written by root, and nobody must be able to read it. root_ was already opened by
  // openRootToOthers.
  chmod(file.c_str(), 0644);
  constexpr int kNobody = 65534;
  const std::string home = dataHomeFor(kNobody);
  const ToolRun get = velkreg({"get", "HKLM\\SOFTWARE\\VELK", "Version"}, kNobody, home);
  if (get.exit == 127) GTEST_SKIP() << "cannot change to an unprivileged user";
  EXPECT_EQ(get.exit, 0) << get.err;
  EXPECT_EQ(get.out, "1.0\n");
  EXPECT_EQ(velkreg({"set", "HKLM\\SOFTWARE\\VELK", "Version", "sz", "2.0"}, kNobody, home).exit, 1);
  EXPECT_EQ(velkreg({"delete", "HKLM\\SOFTWARE\\VELK"}, kNobody, home).exit, 1);
  // The import fails on the HKLM section, and the error names the refusal as "access denied".
  const ToolRun import = velkreg({"import", file}, kNobody, home);
  EXPECT_EQ(import.exit, 1);
  EXPECT_NE(import.err.find("access denied"), std::string::npos) << import.err;
  // Not half imported: the HKCU part before the HKLM part was not written.
  EXPECT_EQ(velkreg({"get", "HKCU\\Software\\Velk", "Mine"}, kNobody, home).exit, 1);
  // HKCU itself stays writable for nobody, which shows the failed import was refused because of
  // the HKLM section.
  EXPECT_EQ(velkreg({"set", "HKCU\\Software\\Velk", "Mine", "sz", "ok"}, kNobody, home).exit, 0);
  // The machine value still holds root's 1.0 after every attempt by nobody.
  EXPECT_EQ(readAt(VELK_HKEY_LOCAL_MACHINE, "SOFTWARE\\VELK", "Version").data, sz("1.0"));
}

}  // namespace
