/*
 * Answers the GetVersion member for a page with the application's current version as a newly
 * allocated BSTR; any other member name gets KMR_NOT_SUPPORTED. The object keeps no state, so its
 * members are static and the behaviour is a plain function pointer.
 */
#include "app/script/velk_version.h"

#include "app/application/velk_application.h"
#include "foundation/support/result_codes.h"
#include "foundation/support/trace.h"

namespace tessmoor::script {

namespace {

class CVELKVersion {
 public:
  static HRESULT Call(const velk::MemberSpec& member, velk::CallFrame& frame) {
    if (member.name != "GetVersion") return static_cast<HRESULT>(KMR_NOT_SUPPORTED);
    return GetVersion(frame.Slot<BSTR>(0));
  }

 private:
  static HRESULT GetVersion(BSTR* out) {
    static constexpr const char* kTag = "CVELKVersion::GetVersion";
    KM_TRACE_BEGIN(kTag);
    if (out == nullptr) {
      KM_TRACE_ERROR(kTag, "pVal is NULL!");
      return static_cast<HRESULT>(KMR_BAD_ARGUMENT);
    }
    const std::u16string version = app::CVELKApplication::GetCurVersion();
    *out = velk::Bstr::FromUtf16(version).release();
    KM_TRACE_END(kTag);
    return S_OK;
  }
};

}  // namespace

velk::MemberCall VersionBehaviour() { return &CVELKVersion::Call; }

}  // namespace tessmoor::script
