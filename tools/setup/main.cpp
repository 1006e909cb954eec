// velk-setup: writes into the machine's registry what an installer writes
// for the installed suite (and, with --remove, takes it away again), with
// the site's own values given as options. Run by the package's maintainer
// scripts and by an administrator.
#include "installed_suite.h"
#include "machine_setup.h"
#include "setup_arguments.h"
#include "terminal/help_version.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kFailed = 1;
constexpr int kUsageError = 2;

int Fail(const std::string& why, int code = kFailed) {
  std::fprintf(stderr, "velk-setup: %s\n", why.c_str());
  return code;
}

std::string OwnPath() {
  char path[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

void Say(std::string_view line) { std::printf("velk-setup: %.*s\n", static_cast<int>(line.size()), line.data()); }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const velksetup::Parsed parsed = velksetup::ParseArguments(args);
  if (!parsed.arguments) return Fail(parsed.error + " (velk-setup --help tells the options)", kUsageError);
  const velksetup::Arguments& arguments = *parsed.arguments;
  switch (arguments.action) {
    case velksetup::Action::Help:
      std::fputs(velksetup::kUsage, stdout);
      return 0;
    case velksetup::Action::Version:
      velk::terminal::PrintVersion("velk-setup");
      return 0;
    case velksetup::Action::Setup:
    case velksetup::Action::Remove:
      break;
  }
  if (geteuid() != 0) return Fail("the machine's registry (HKLM) is written by root only: run velk-setup as root");

  std::string error;
  const bool remove = arguments.action == velksetup::Action::Remove;
  const auto files = velksetup::LocateSuite(OwnPath(), arguments.libraryFolder, error);
  if (remove) {
    // What is gone cannot unregister itself; the rest is removed anyway.
    velksetup::SuiteFiles none;
    if (!velksetup::RemoveSetup(files.value_or(none), error, Say)) return Fail(error);
    return 0;
  }
  if (!files) return Fail(error);
  if (velksetup::PrepareSystemRoot(error, Say) != 0) return Fail(error);
  if (!velksetup::WriteSetup(*files, arguments.site, error, Say)) return Fail(error);
  return 0;
}
