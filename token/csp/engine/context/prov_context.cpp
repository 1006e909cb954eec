#include "prov_context.h"

#include "token_functions.h"

#include <utility>

namespace dornfel {

TokenConnection::TokenConnection(TokenConnection&& other) noexcept
    : device(std::exchange(other.device, nullptr)),
      application(std::exchange(other.application, nullptr)),
      container(std::exchange(other.container, nullptr)) {}

ULONG TokenConnection::Close() {
  if (container != nullptr) KivCspHelp_CloseContainer(std::exchange(container, nullptr));
  if (application != nullptr) KivCspHelp_CloseApp(std::exchange(application, nullptr));
  if (device == nullptr) return SAR_OK;
  const ULONG result = KivCspHelp_ReleaseDevHandle(device);
  if (result == SAR_OK) device = nullptr;
  return result;
}

// Contexts the caller never released are abandoned when the engine goes,
// not closed: the SKF library may be gone by then.
LiveSet<ProvContext>& Contexts() {
  struct Table {
    Table() = default;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table() {
      set.ForEach([](ProvContext& context) { context.token.Abandon(); });
    }
    LiveSet<ProvContext> set;
  };
  static Table table;
  return table.set;
}

}  // namespace dornfel
