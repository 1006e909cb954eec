/* A page's event handler as an object the scripting objects can hold: an
 * IDispatch whose Invoke (any member, as a method) fires the handler with
 * the call's arguments in order. It belongs to one session; once the
 * session is gone, firing answers RPC_E_DISCONNECTED and reaches nothing. */
#ifndef TESSMOOR_APP_BRIDGE_CALLBACK_OBJECT_H
#define TESSMOOR_APP_BRIDGE_CALLBACK_OBJECT_H

#include <functional>
#include <span>

#include "velk/automation/dispatch.h"
#include "velk/com_ptr.h"

namespace tessmoor::bridge {

inline constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108u);

// Sends the event; RPC_E_DISCONNECTED when the page is gone.
using FireEvent = std::function<HRESULT(std::span<const VARIANT> args)>;

velk::ComPtr<IDispatch> MakeCallbackObject(FireEvent fire);

}  // namespace tessmoor::bridge

#endif
