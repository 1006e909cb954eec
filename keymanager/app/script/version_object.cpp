/*
 * Gives the GetVersion behaviour as a capture-free lambda: members are matched by name, any other
 * gets KMR_NOT_SUPPORTED, a null result slot gets KMR_BAD_ARGUMENT, and otherwise the slot
 * receives a newly allocated BSTR holding the application's current version.
 */
#include "app/script/version_object.h"

#include "app/application/velk_application.h"
#include "foundation/support/result_codes.h"
#include "foundation/support/trace.h"

namespace tessmoor::script {

velk::MemberCall VersionBehaviour() {
  return [](const velk::MemberSpec& member, velk::CallFrame& frame) -> HRESULT {
    static constexpr const char* kTag = "CVELKVersion::GetVersion";
    if (member.name != "GetVersion") return static_cast<HRESULT>(KMR_NOT_SUPPORTED);
    KM_TRACE_BEGIN(kTag);
    BSTR* out = frame.Slot<BSTR>(0);
    if (out == nullptr) {
      KM_TRACE_ERROR(kTag, "pVal is NULL!");
      return static_cast<HRESULT>(KMR_BAD_ARGUMENT);
    }
    const std::u16string version = app::CVELKApplication::GetCurVersion();
    *out = velk::Bstr::FromUtf16(version).release();
    KM_TRACE_END(kTag);
    return S_OK;
  };
}

}  // namespace tessmoor::script
