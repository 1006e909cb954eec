// How applications and containers are named in card commands.
#pragma once

#include "cos/card_types.h"
#include "handle_records.h"

#include <cstring>
#include <string_view>

namespace pemberx {

inline AppID AppIdOf(const KivApplication& app) { return {app.AppID[0], app.AppID[1]}; }

// AppID (2) then ContainerID (2).
inline Ref4 Ref4Of(const KivContainer& container) {
  return {container.AppID[0], container.AppID[1], container.ContainerID[0],
          container.ContainerID[1]};
}

inline std::string_view ContainerNameOf(const KivContainer& container) {
  return {container.szContainerName,
          ::strnlen(container.szContainerName, sizeof container.szContainerName)};
}

}  // namespace pemberx
