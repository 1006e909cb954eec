// The program copied to another folder writes that folder into the Run value
// and the autostart entry. The copy runs offscreen with a preloaded helper
// that ticks the box and presses OK.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "quillset_fixture.h"
#include "settings/desktop_entry.h"

namespace {

// What to preload: the helper, behind the sanitizer runtime when this build
// has one (the runtime must come first in the library list).
std::string preloadList() {
  std::string list = QUILLSET_AUTOPILOT;
  if (void* init = dlsym(RTLD_DEFAULT, "__asan_init")) {
    Dl_info info{};
    // A runtime linked into the program itself (clang's) needs no preload.
    if (dladdr(init, &info) != 0 && info.dli_fname != nullptr &&
        std::string_view(info.dli_fname).find(".so") != std::string_view::npos) {
      list = std::string(info.dli_fname) + " " + list;
    }
  }
  return list;
}

// Runs the program and returns its exit status, or -1 when it had to be
// killed after a minute.
int runWithPreload(const std::string& program) {
  const std::string preload = preloadList();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("LD_PRELOAD", preload.c_str(), 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class QuillsetProgram : public quillsettest::QuillsetTest {};

TEST_F(QuillsetProgram, CopyInAnotherFolderWritesThatFolder) {
  const std::string folder = root_ + "/other folder/";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(QUILLSET_PROGRAM, folder + "quillset");
  ASSERT_EQ(runWithPreload(folder + "quillset"), 0);
  const regtest::Read run = runValue();
  ASSERT_EQ(run.err, VELK_ERROR_SUCCESS);
  EXPECT_EQ(std::string(run.data.begin(), run.data.end()), folder + "tessmoor");
  EXPECT_EQ(entryText(), quillset::entryText(folder + "tessmoor"));
}

}  // namespace
