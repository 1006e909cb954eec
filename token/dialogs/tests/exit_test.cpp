// A plain program that showed Ylvane's dialogs ends cleanly: the library's
// own GUI thread is stopped before Qt's exit handlers run, whether the
// program returns from main with the library loaded or unloads it first, and
// whether Qt came with the program or with the library. In a sanitizer build
// the programs run with leak checks on, so a GUI thread still alive at exit
// fails here too.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

struct Finished {
  int status = -1;
  std::string output;  // stdout and stderr together
};

Finished runProgram(const char* program, const char* mode) {
  Finished run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    execl(program, program, mode, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buffer[512];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, &run.status, 0);
  return run;
}

struct ExitCase {
  const char* name;
  const char* program;
  const char* mode;
};

TEST(YlvaneExit, OwnGuiThreadEndsBeforeQtExitHandlers) {
  const ExitCase cases[] = {
      {"driven dialogs, library kept", YLVANE_EXIT_HOST_DRIVEN, "keep"},
      {"driven dialogs, library unloaded", YLVANE_EXIT_HOST_DRIVEN, "unload"},
      {"Qt only through the library, kept", YLVANE_EXIT_HOST_PLAIN, "keep"},
      {"Qt only through the library, unloaded", YLVANE_EXIT_HOST_PLAIN, "unload"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished run = runProgram(c.program, c.mode);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << "status " << run.status << "\n" << run.output;
    EXPECT_NE(run.output.find("answered\n"), std::string::npos) << run.output;
    // Qt's complaints about objects touched from the wrong thread come
    // before any crash, and sometimes without one.
    for (const char* warning : {"another thread", "QObject::", "QThread", "Sanitizer"}) {
      EXPECT_EQ(run.output.find(warning), std::string::npos) << warning << "\n" << run.output;
    }
  }
}

}  // namespace
