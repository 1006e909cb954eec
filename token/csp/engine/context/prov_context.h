// The provider context: one connected token, its application "VELK_APP"
// and, as a rule, one open container; and the engine's live set of them.
#pragma once

#include "skf/skf.h"
#include "capi/provider.h"
#include "live_handles.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace dornfel {

// The handles of one token connection, given up in the order container,
// application, device, on every path that lets the token go.
class TokenConnection {
 public:
  TokenConnection() = default;
  TokenConnection(TokenConnection&& other) noexcept;
  TokenConnection& operator=(TokenConnection&&) = delete;
  TokenConnection(const TokenConnection&) = delete;
  TokenConnection& operator=(const TokenConnection&) = delete;
  ~TokenConnection() { Close(); }

  DEVHANDLE device = nullptr;
  HAPPLICATION application = nullptr;
  HCONTAINER container = nullptr;

  // Closes what is open; the result of the disconnection (0 when there was
  // no device). A device that fails to disconnect stays set.
  ULONG Close();
  // Forgets the handles without touching the token (the engine going away
  // with contexts the caller never released).
  void Abandon() { device = application = container = nullptr; }
};

enum class ContextKind : std::uint32_t { container = 0, verifyNamed = 1, verifyOnly = 2 };

struct ProvContext {
  explicit ProvContext(TokenConnection&& connection) : token(std::move(connection)) {}
  TokenConnection token;
  std::string containerName;  // empty for a verify context without container
  ContextKind kind = ContextKind::container;
  std::uint32_t verifyOnly = 0;
  // Enumeration positions, one set per context.
  int algorithmPosition = -1;
  int algorithmExPosition = -1;
  int containerPosition = -1;
};

}  // namespace dornfel
