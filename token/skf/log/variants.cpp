// The three users of the log module.
#include "log_variant.h"

namespace kivlog {

const Variant kSkfLog{"C:\\kivlog\\kivskflog.log", LevelPolicy::upToThreshold, 4, false, nullptr,
                      true};
const Variant kCspEngineLog{"C:\\kivlog\\kivcsplog.log", LevelPolicy::anyLevel, 4, false,
                            nullptr, true};
const Variant kCspShellLog{"C:\\kivlog\\cspshelllog.log", LevelPolicy::debugOnly, 4, true,
                           "cspshell.cpp", false};

}  // namespace kivlog
