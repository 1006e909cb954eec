/* The handles pages hold: random 32-bit values, each naming one native
 * object (a scripting object, an object pages only hold and hand back, such
 * as a stream, or a page's event handler) of one session.
 * A look-up checks the handle's life (released or never given: unknown),
 * its session (a handle of another session is refused as unknown, so a
 * page learns nothing of others) and its kind. Objects live on the main
 * loop, so the table takes no lock. */
#ifndef TESSMOOR_APP_BRIDGE_HANDLE_TABLE_H
#define TESSMOOR_APP_BRIDGE_HANDLE_TABLE_H

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "velk/automation/member_table.h"
#include "velk/com_ptr.h"

namespace tessmoor::bridge {

// A handle that is unknown, released, of another session or of another kind.
inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);

enum class HandleKind : uint8_t { Object, Handler };

enum class HandleCheck : uint8_t { Ok, Unknown, WrongKind };

using SessionId = uint64_t;

struct HandleEntry {
  SessionId session = 0;
  HandleKind kind = HandleKind::Object;
  velk::ComPtr<IDispatch> object;              // null for an object pages cannot call
  const velk::InterfaceSpec* iface = nullptr;  // the object's interface, when it is a scripting object
  velk::ComPtr<IUnknown> opaque;               // an object without IDispatch (a stream)
};

class HandleTable {
 public:
  // A new random handle (never 0, never one in use) for object.
  uint32_t Add(SessionId session, HandleKind kind, velk::ComPtr<IDispatch> object, const velk::InterfaceSpec* iface);
  // The same for an object pages can only hold and hand back.
  uint32_t AddOpaque(SessionId session, velk::ComPtr<IUnknown> object);
  // The entry of a handle of that session and kind, or the reason it is refused.
  HandleCheck Find(SessionId session, uint32_t handle, HandleKind kind, const HandleEntry** entry) const;
  // Drops a handle of that session (any kind); its object reference goes with it.
  HandleCheck Remove(SessionId session, uint32_t handle);
  // Takes every handle of a session out of the table; the caller lets the
  // references go (outside any walk of the table, since a release may
  // reach back into it).
  std::vector<HandleEntry> TakeSession(SessionId session);
  // How many handles of that kind a session holds.
  size_t CountOf(SessionId session, HandleKind kind) const;
  size_t size() const { return entries_.size(); }

 private:
  uint32_t Insert(HandleEntry entry);

  std::unordered_map<uint32_t, HandleEntry> entries_;
  // Per session, the handles of each kind, so that a cap check costs no walk.
  std::unordered_map<SessionId, std::array<size_t, 2>> counts_;
};

}  // namespace tessmoor::bridge

#endif
