/* A scripting object: one of the nine classes served through IDispatch
 * over its interface's member table. Every object answers IUnknown,
 * IDispatch, its own interface, and IObjectSafety with the options 3 (safe
 * for untrusted callers and for untrusted data); a class that leaves error
 * objects also answers ISupportErrorInfo (S_OK for its interface only).
 * An object holds its module's object count while it exists.
 *
 * What the members do is the class's behaviour: a MemberCall given at
 * creation. A class whose behaviour is not built yet answers every member
 * with 0x81000005 (not supported). */
#ifndef TESSMOOR_APP_SCRIPT_SCRIPT_OBJECT_H
#define TESSMOOR_APP_SCRIPT_SCRIPT_OBJECT_H

#include <string_view>

#include "app/script/script_classes.h"
#include "app/script/script_session.h"
#include "velk/automation/object_count.h"
#include "velk/automation/table_dispatch.h"
#include "velk/com_ptr.h"

namespace tessmoor::script {

inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);

// Every member answers 0x81000005.
velk::MemberCall NotBuiltYet();

// The behaviour of a class as built so far, for an object of that page
// session; a device enumerator holds one count of `module` (when given)
// until its session ends.
velk::MemberCall BehaviourOf(const ScriptClass& cls, PageSession session = 0, velk::ObjectCount* module = nullptr);

// A new object of cls with one reference, counted in count (which outlives
// it).
velk::ComPtr<IDispatch> CreateScriptObject(const ScriptClass& cls, velk::ObjectCount& count,
                                           velk::MemberCall behaviour);

/* Creates the class a ProgID (either form) names, as a page asks for it:
 * CO_E_CLASSSTRING for a ProgID of no class, REGDB_E_CLASSNOTREG when the
 * class is not registered in HKCR (its ProgID's "CLSID" must name it and
 * its CLSID key must have "LocalServer32"). The object belongs to the page
 * session given; a device enumerator holds `count` until that session
 * ends, so `count` must outlive the session. */
HRESULT CreateRegisteredObject(std::string_view progId, velk::ObjectCount& count,
                               velk::ComPtr<IDispatch>& out, PageSession session = 0);

}  // namespace tessmoor::script

#endif
