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

// The table lives as long as the engine and is touched only under the
// engine lock.
ContextTable& ContextTable::Instance() {
  static ContextTable table;
  return table;
}

ContextTable::~ContextTable() {
  for (auto& [handle, context] : contexts_) context->token.Abandon();
}

HCRYPTPROV ContextTable::Add(std::shared_ptr<ProvContext> context) {
  const HCRYPTPROV handle = ++last_;
  contexts_.emplace(handle, std::move(context));
  return handle;
}

std::shared_ptr<ProvContext> ContextTable::Find(HCRYPTPROV handle) const {
  const auto it = contexts_.find(handle);
  return it == contexts_.end() ? nullptr : it->second;
}

void ContextTable::Remove(HCRYPTPROV handle) { contexts_.erase(handle); }

}  // namespace dornfel
