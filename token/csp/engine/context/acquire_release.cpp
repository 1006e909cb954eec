// Acquiring and releasing provider contexts.
#include "context_workers.h"
#include "engine_log.h"
#include "prov_context.h"
#include "token_functions.h"
#include "velk/platform.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace dornfel {
namespace {

// Unit tag passed to every EngineLog call in this file.
constexpr char kUnit[] = "Dornfel_Context";
// Used when no container is named and the token either lists none or lists this one.
constexpr char kDefaultContainer[] = "DefaultKeyContainer";
// Longest container name, without its terminator.
constexpr std::size_t kMaxContainerName = 63;

// Logs the error with its source line and value, sets the last error and returns FALSE, so a
// worker can end with return Fail(...).
BOOL Fail(int line, std::string_view message, std::uint32_t error, std::uint32_t value = 0) {
  EngineLog(kLogError, kUnit, line, message, value);
  velk_set_last_error(error);
  return FALSE;
}

void Debug(int line, std::string_view message, std::uint32_t value = 0) {
  EngineLog(kLogDebug, kUnit, line, message, value);
}

// The application's container names, the list sized by a length query.
std::optional<std::vector<std::string>> ListContainers(HAPPLICATION application) {
  // The first call asks only for the length. The buffer then gets two zero bytes beyond that
  // length, and they stay zero unless the library writes past it. The span is cut to the smaller
  // of the reported and the allocated size, so a reported length larger than the buffer is never
  // read.
  ULONG size = 0;
  if (KivCspHelp_EnumContainer(application, nullptr, &size) != SAR_OK) return std::nullopt;
  std::vector<char> list(size + 2, '\0');
  ULONG capacity = static_cast<ULONG>(list.size());
  if (KivCspHelp_EnumContainer(application, list.data(), &capacity) != SAR_OK) return std::nullopt;
  return SplitNameList(std::span<const char>(list.data(), std::min<std::size_t>(capacity, size + 2)));
}

bool Listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Moves the connection into a new shared context and adds it to the live set; the handle that Add
// returns goes to *phProv. verifyOnly is 1 only for ContextKind::verifyOnly.
BOOL Register(TokenConnection token, std::string name, ContextKind kind, HCRYPTPROV* phProv) {
  auto context = std::make_shared<ProvContext>(std::move(token));
  context->containerName = std::move(name);
  context->kind = kind;
  context->verifyOnly = kind == ContextKind::verifyOnly ? 1 : 0;
  *phProv = Contexts().Add(std::move(context), 0);
  return TRUE;
}

}  // namespace

BOOL KivCPAcquireContext_Api(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags) {
  Debug(__LINE__, "KivCPAcquireContext_Api-->begin", dwFlags);
  if (phProv == nullptr) return Fail(__LINE__, "KivCPAcquireContext_Api-->phProv", NTE_BAD_UID);
  // Names are kept whole; one the token could not hold is refused before
  // any card command.
  if (szContainer != nullptr && std::strlen(szContainer) > kMaxContainerName)
    return Fail(__LINE__, "KivCPAcquireContext_Api-->szContainer", NTE_BAD_KEYSET_PARAM,
                static_cast<std::uint32_t>(std::strlen(szContainer)));

  // Every early return below destroys this connection, and its destructor closes whatever handles
  // were opened up to that point.
  TokenConnection token;
  ULONG result = KivCspHelp_GetDevHandle(&token.device);
  if (result != SAR_OK)
    return Fail(__LINE__, "KivCPAcquireContext_Api-->KivCspHelp_GetDevHandle", NTE_FAIL, result);
  result = KivCspHelp_CheckDevFormat(token.device);
  if (result != SAR_OK)
    return Fail(__LINE__, "KivCPAcquireContext_Api-->KivCspHelp_CheckDevFormat", NTE_FAIL, result);
  result = KivCspHelp_OpenApp(token.device, &token.application);
  if (result != SAR_OK)
    return Fail(__LINE__, "KivCPAcquireContext_Api-->KivCspHelp_OpenApp", NTE_FAIL, result);

  std::string name;
  if (szContainer != nullptr) {
    name = szContainer;
  } else {
    // With no name given, DefaultKeyContainer is used when the token lists no containers or lists
    // it; otherwise the first listed name is used, so {"A","B"} gives "A".
    const std::optional<std::vector<std::string>> names = ListContainers(token.application);
    if (!names)
      return Fail(__LINE__, "KivCPAcquireContext_Api-->KivCspHelp_EnumContainer", NTE_FAIL);
    name = names->empty() || Listed(*names, kDefaultContainer) ? kDefaultContainer : names->front();
    // A name read from the token was not covered by the length check on szContainer, so it is
    // measured here.
    if (name.size() > kMaxContainerName)
      return Fail(__LINE__, "KivCPAcquireContext_Api-->ContainerName", NTE_BAD_KEYSET_PARAM,
                  static_cast<std::uint32_t>(name.size()));
  }
  Debug(__LINE__, "KivCPAcquireContext_Api-->" + name);

  // CRYPT_VERIFYCONTEXT is tested first, so it wins over CRYPT_NEWKEYSET or CRYPT_DELETEKEYSET in
  // the same flags.
  if ((dwFlags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
    if (szContainer == nullptr) {
      Debug(__LINE__, "KivCPAcquireContext_Api-->CRYPT_VERIFYCONTEXT");
      // No container is opened and the stored name is empty, even though a default name was picked
      // above.
      return Register(std::move(token), std::string(), ContextKind::verifyOnly, phProv);
    }
    // A named verify context needs an existing container; one is never created on this path.
    const std::optional<std::vector<std::string>> names = ListContainers(token.application);
    if (!names)
      return Fail(__LINE__, "KivCPAcquireContext_Api-->KivCspHelp_EnumContainer", NTE_FAIL);
    if (!Listed(*names, name))
      return Fail(__LINE__, "KivCPAcquireContext_Api-->Container not exist", NTE_NOT_FOUND);
    result = KivCspHelp_OpenContainer(token.application, name.c_str(), &token.container);
    if (result != SAR_OK)
      return Fail(__LINE__, "KivCPAcquireContext_Api-->KivCspHelp_OpenContainer", NTE_FAIL, result);
    return Register(std::move(token), name, ContextKind::verifyNamed, phProv);
  }

  if ((dwFlags & CRYPT_NEWKEYSET) != 0) {
    const std::optional<std::vector<std::string>> names = ListContainers(token.application);
    if (!names)
      return Fail(__LINE__, "KivCPAcquireContext_Api-->KivCspHelp_EnumContainer", NTE_FAIL);
    // A listed name is refused; otherwise the create call runs through WithPinRetry on the same
    // application handle.
    if (Listed(*names, name))
      return Fail(__LINE__, "KivCPAcquireContext_Api-->Container has exist", NTE_EXISTS);
    result = WithPinRetry(token.application, [&] {
      return KivCspHelp_CreateContainer(token.application, name.c_str(), &token.container);
    });
    if (result != SAR_OK)
      return Fail(__LINE__, "KivCPAcquireContext_Api-->KivCspHelp_CreateContainer", NTE_FAIL,
                  result);
    return Register(std::move(token), name, ContextKind::container, phProv);
  }

  // Deletion registers no context: after the delete, the connection is closed explicitly so its
  // result can be reported, and *phProv is set to 0.
  if ((dwFlags & CRYPT_DELETEKEYSET) != 0) {
    result = WithPinRetry(token.application,
                     [&] { return KivCspHelp_DelContainer(token.application, name.c_str()); });
    if (result != SAR_OK)
      return Fail(__LINE__, "KivCPAcquireContext_Api-->KivCspHelp_DelContainer", NTE_FAIL, result);
    result = token.Close();
    if (result != SAR_OK)
      return Fail(__LINE__, "KivCPAcquireContext_Api-->KivCspHelp_ReleaseDevHandle", NTE_FAIL,
                  result);
    *phProv = 0;
    Debug(__LINE__, "KivCPAcquireContext_Api-->end");
    return TRUE;
  }

  // When no flag matched, an existing container is opened; a failure is reported as NTE_NOT_FOUND.
  result = KivCspHelp_OpenContainer(token.application, name.c_str(), &token.container);
  if (result != SAR_OK)
    return Fail(__LINE__, "KivCPAcquireContext_Api-->KivCspHelp_OpenContainer", NTE_NOT_FOUND,
                result);
  Register(std::move(token), name, ContextKind::container, phProv);
  Debug(__LINE__, "KivCPAcquireContext_Api-->end");
  return TRUE;
}

BOOL KivCPReleaseContext_Api(HCRYPTPROV hProv, DWORD dwFlags) {
  Debug(__LINE__, "KivCPReleaseContext_Api-->begin");
  const std::shared_ptr<ProvContext> context = Contexts().Find(hProv);
  if (!context) return Fail(__LINE__, "KivCPReleaseContext_Api-->hProv", NTE_BAD_UID);
  // When closing fails the handle stays registered. It is removed, and DropObjectsOf is run for
  // it, only after a successful close.
  const ULONG result = context->token.Close();
  if (result != SAR_OK)
    return Fail(__LINE__, "KivCPReleaseContext_Api-->KivCspHelp_ReleaseDevHandle", NTE_FAIL,
                result);
  Contexts().Remove(hProv);
  DropObjectsOf(hProv);
  if (dwFlags != 0) return Fail(__LINE__, "KivCPReleaseContext_Api-->dwFlags", NTE_BAD_FLAGS);
  Debug(__LINE__, "KivCPReleaseContext_Api-->end");
  return TRUE;
}

}  // namespace dornfel
