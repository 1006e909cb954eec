/*
 * Turns the process arguments into a StartMode. SwitchWords splits each argument at spaces and
 * tabs and keeps the words that begin with "-" or "/", without that sign. ParseStartMode then
 * looks for the registration switches in a fixed order, ignoring case, and the first one found
 * decides the mode. If none is found it tries Service, and only after that the after-update flag.
 * RunsAsService is separate from the parsing and only combines three process facts.
 */
#include "app/process/start_mode.h"

#include <strings.h>

#include <algorithm>

namespace tessmoor::app {
namespace {

// The switch words of the arguments, without their "-" or "/".
std::vector<std::string> SwitchWords(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (const std::string& arg : args) {
    // An argument may hold several words, as one command line does.
    size_t at = 0;
    while (at < arg.size()) {
      const size_t start = arg.find_first_not_of(" \t", at);
      if (start == std::string::npos) break;
      const size_t end = std::min(arg.find_first_of(" \t", start), arg.size());
      // A lone "-" or "/" is skipped, because the word after the sign must hold at least one
      // character.
      if ((arg[start] == '-' || arg[start] == '/') && end > start + 1) {
        words.push_back(arg.substr(start + 1, end - start - 1));
      }
      at = end;
    }
  }
  return words;
}

}  // namespace

StartMode ParseStartMode(const std::vector<std::string>& args) {
  StartMode mode;
  const std::vector<std::string> words = SwitchWords(args);
  auto has = [&](const char* name) {
    return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return strcasecmp(w.c_str(), name) == 0; });
  };
  static constexpr struct {
    const char* name;
    Registration registration;
  } kFirst[] = {{"UnregServer", Registration::UnregServer},
                {"RegServer", Registration::RegServer},
                {"UnregServerPerUser", Registration::UnregServerPerUser},
                {"RegServerPerUser", Registration::RegServerPerUser}};
  // The comparison matches whole words, so "RegServer" never matches "RegServerPerUser". When
  // several switches are present, the earlier entry wins, so UnregServer beats RegServer.
  for (const auto& s : kFirst) {
    if (has(s.name)) {
      mode.registration = s.registration;
      return mode;
    }
  }
  if (has("Service")) {
    mode.registration = Registration::Service;
    return mode;
  }
  // Unlike the switches, this test is exact and case-sensitive: "/au", or "/AU" with any other
  // argument, leaves afterUpdate false.
  mode.afterUpdate = args.size() == 1 && args[0] == "/AU";
  return mode;
}

bool RunsAsService(uid_t effectiveUid, const char* notifySocket, bool registeredAsService) {
  // All three conditions must hold, and an empty notify socket string counts as none.
  return effectiveUid == 0 && notifySocket != nullptr && notifySocket[0] != '\0' && registeredAsService;
}

}  // namespace tessmoor::app
