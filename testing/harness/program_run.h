// A program run to its end with an argument list (no shell between), found
// on PATH, its stdout and stderr caught in a file: for tests that check what
// a program says and how it ends, also as another account (setpriv first).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace velktest {

struct ProgramRun {
  int status = -1;     // the exit code; -1 when it did not start or was killed
  std::string output;  // stdout and stderr
};

// Runs words[0] with the rest as its arguments, in this environment;
// `outputFile` receives the output (made 0600, replaced when it exists).
inline ProgramRun runProgram(std::vector<std::string> words, const std::string& outputFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  ProgramRun run;
  pid_t pid = 0;
  if (!words.empty() && posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(outputFile, std::ios::binary);
  run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

}  // namespace velktest
