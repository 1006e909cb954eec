/*
 * Starts programs with posix_spawn and an explicit argument vector, reaps them with waitpid, and
 * opens URLs or folders through xdg-open, whose process is reaped on a detached thread.
 */
#include "process/spawn.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace velk::process {

int Spawn(const std::string& program, const std::vector<std::string>& args, pid_t* pid) {
  if (program.empty() || pid == nullptr) return EINVAL;
  std::vector<char*> argv;
  // argv borrows the strings' buffers, which stay valid for the call, and ends with the nullptr
  // the exec family requires.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const bool search = program.find('/') == std::string::npos;
  return search ? posix_spawnp(pid, program.c_str(), nullptr, nullptr, argv.data(), environ)
                : posix_spawn(pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
}

int OpenWithDesktop(const std::string& url_or_folder) {
  pid_t pid = 0;
  // "--" is not understood by xdg-open; a leading '-' would be an option.
  if (url_or_folder.empty() || url_or_folder.front() == '-') return EINVAL;
  const int error = Spawn("xdg-open", {url_or_folder}, &pid);
  // Nobody waits for the handler: reap it in the background.
  if (error == 0) std::thread([pid] { WaitExit(pid); }).detach();
  return error;
}

int WaitExit(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    // An interrupted wait is retried; any other failure, such as an unknown pid, gives -1.
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace velk::process
