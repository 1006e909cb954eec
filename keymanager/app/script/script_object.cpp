// The scripting object over a member table.
#include "app/script/script_object.h"

#include "app/script/velk_certificate_enum.h"
#include "app/script/velk_certificate.h"
#include "app/script/velk_device_enum.h"
#include "app/script/velk_device.h"
#include "app/script/velk_version.h"

#include <memory>
#include <string>
#include <vector>

#include "app/script/velk_enveloped_data.h"
#include "app/script/script_prompter.h"
#include "app/script/velk_signed_data.h"
#include "app/script/velk_stream_factory.h"
#include "app/script/velk_timestamp.h"
#include "foundation/support/result_codes.h"
#include "velk/automation/error_info.h"
#include "velk/automation/object_safety.h"
#include "velk/registry.h"

namespace tessmoor::script {

namespace {

// A script object whose IDispatch calls are answered from its class's member table through
// behaviour_. It also offers IObjectSafety and, for classes whose flag is set, ISupportErrorInfo.
class ScriptObject final : public IDispatch, public IObjectSafety, public ISupportErrorInfo {
 public:
  // Each live object holds one lock on count_, which the destructor releases, so the module count
  // covers every object until its last Release.
  ScriptObject(const ScriptClass& cls, velk::ObjectCount& count, velk::MemberCall behaviour)
      : cls_(cls), count_(count), behaviour_(std::move(behaviour)) {
    count_.Lock();
  }
  ~ScriptObject() { count_.Unlock(); }
  ScriptObject(const ScriptObject&) = delete;
  ScriptObject& operator=(const ScriptObject&) = delete;

  // IUnknown, IDispatch and the class's default interface all return the same IDispatch pointer;
  // any other IID gets E_NOINTERFACE with *ppv left null.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == cls_.defaultInterface->iid) {
      *ppv = static_cast<IDispatch*>(this);
    } else if (riid == IID_IObjectSafety) {
      *ppv = static_cast<IObjectSafety*>(this);
    } else if (riid == IID_ISupportErrorInfo && cls_.supportsErrorInfo) {
      *ppv = static_cast<ISupportErrorInfo*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  // One thread serves the objects: the count takes no lock.
  ULONG AddRef() override { return ++refs_; }
  // left is read before the delete, so returning it does not touch the freed object.
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT GetTypeInfoCount(UINT* pctinfo) override {
    if (pctinfo == nullptr) return E_POINTER;
    *pctinfo = 0;  // type information is the JSON type library
    return S_OK;
  }
  // With no type information present, every index is out of range.
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo != nullptr) *ppTInfo = nullptr;
    return DISP_E_BADINDEX;
  }
  // riid must be IID_NULL, and names are resolved only against the default interface's member
  // table.
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (names == nullptr) return E_INVALIDARG;
    return velk::IdsOfNames(*cls_.defaultInterface, std::span<const LPOLESTR>(names, count), ids);
  }
  HRESULT Invoke(DISPID dispid, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override {
    // The object stays alive through its own call even when the call
    // releases the page's last reference.
    velk::ComPtr<IDispatch> self = velk::ComPtr<IDispatch>::Retain(this);
    // The table invocation gets the call's arguments, the class's error-info flag and the
    // behaviour that runs the members.
    return velk::InvokeFromTable(*cls_.defaultInterface, riid,
                                 {dispid, flags, params, result, excepInfo, argErr}, cls_.supportsErrorInfo,
                                 behaviour_);
  }

  // Safety options are kept per object in safety_ and checked against this object's interfaces.
  HRESULT GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) override {
    return safety_.Get(static_cast<IDispatch*>(this), riid, supported, enabled);
  }
  HRESULT SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD wanted) override {
    return safety_.Set(static_cast<IDispatch*>(this), riid, mask, wanted);
  }

  // Only the default interface is reported as carrying error info; every other IID gets S_FALSE.
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == cls_.defaultInterface->iid ? S_OK : S_FALSE;
  }

 private:
  const ScriptClass& cls_;
  velk::ObjectCount& count_;
  velk::MemberCall behaviour_;
  // Both the untrusted-caller and the untrusted-data options start out set.
  velk::SafetyOptions safety_{INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA};
  // Starts at 1, the reference held by the pointer that CreateScriptObject returns.
  ULONG refs_ = 1;
};

// The default value of an HKCR key, or nothing.
bool ReadDefault(const std::string& path, std::string& out) {
  // The first query asks only for type and size. Only REG_SZ values of 1 to 4096 bytes are read,
  // and out drops the final byte that size counts for the NUL.
  VELK_HKEY key = nullptr;
  if (velk_reg_open_key(VELK_HKEY_CLASSES_ROOT, path.c_str(), VELK_KEY_READ, &key) != VELK_ERROR_SUCCESS) {
    return false;
  }
  uint32_t type = 0;
  uint32_t size = 0;
  bool ok = velk_reg_query_value(key, "", &type, nullptr, &size) == VELK_ERROR_SUCCESS &&
            type == VELK_REG_SZ && size > 0 && size <= 4096;
  if (ok) {
    std::vector<uint8_t> data(size);
    ok = velk_reg_query_value(key, "", &type, data.data(), &size) == VELK_ERROR_SUCCESS;
    if (ok) out.assign(reinterpret_cast<const char*>(data.data()), size > 0 ? size - 1 : 0);
  }
  velk_reg_close_key(key);
  return ok;
}

// Opening the key for read is the whole test; the key is closed again at once.
bool KeyExists(const std::string& path) {
  VELK_HKEY key = nullptr;
  if (velk_reg_open_key(VELK_HKEY_CLASSES_ROOT, path.c_str(), VELK_KEY_READ, &key) != VELK_ERROR_SUCCESS) {
    return false;
  }
  velk_reg_close_key(key);
  return true;
}

}  // namespace

// Answers every member with KMR_NOT_SUPPORTED, cast to an HRESULT.
velk::MemberCall NotBuiltYet() {
  return [](const velk::MemberSpec&, velk::CallFrame&) -> HRESULT {
    return static_cast<HRESULT>(KMR_NOT_SUPPORTED);
  };
}

// Chooses the behaviour by class name. Each of the nine table names has its own branch, so
// NotBuiltYet is reached only for some other name. Session-bound behaviours receive the page
// session, and only VELKDeviceEnum receives the module count.
velk::MemberCall BehaviourOf(const ScriptClass& cls, PageSession session, velk::ObjectCount* module) {
  if (cls.name == "VELKCertificate") return CertificateBehaviour(session);
  if (cls.name == "VELKCertificateEnum") return CertificateEnumBehaviour(session);
  // The program's prompter, bound for as long as pages can hold objects.
  if (cls.name == "VELKStreamFactory") return StreamFactoryBehaviour(ScriptPrompter().get());
  if (cls.name == "VELKTimestamp") return TimestampBehaviour(ScriptPrompter().get());
  if (cls.name == "VELKEnvelopedData") return EnvelopedDataBehaviour();
  if (cls.name == "VELKSignedData") return SignedDataBehaviour(session);
  if (cls.name == "VELKDeviceEnum") return DeviceEnumBehaviour(session, module);
  if (cls.name == "VELKDevice") return DeviceBehaviour(session);
  if (cls.name == "VELKVersion") return VersionBehaviour();
  return NotBuiltYet();
}

velk::ComPtr<IDispatch> CreateScriptObject(const ScriptClass& cls, velk::ObjectCount& count,
                                           velk::MemberCall behaviour) {
  // The unique_ptr guards construction; release then hands the object's single starting reference
  // to the returned ComPtr.
  auto object = std::make_unique<ScriptObject>(cls, count, std::move(behaviour));
  return velk::ComPtr<IDispatch>(static_cast<IDispatch*>(object.release()));
}

HRESULT CreateRegisteredObject(std::string_view progId, velk::ObjectCount& count,
                               velk::ComPtr<IDispatch>& out, PageSession session) {
  // out is cleared first, so it is empty after every failure.
  out.reset();
  const ScriptClass* cls = FindClassByProgId(progId);
  // An unknown ProgID fails before the registry is read.
  if (cls == nullptr) return CO_E_CLASSSTRING;
  const std::string clsid = velk::GuidText(cls->clsid);
  std::string named;
  // The class must also be registered as the table describes: the ProgID's CLSID value must parse
  // to this class's CLSID, and its LocalServer32 key must exist. Otherwise the result is
  // REGDB_E_CLASSNOTREG.
  if (!ReadDefault(std::string(progId) + "\\CLSID", named) || velk::ParseGuid(named) != cls->clsid ||
      !KeyExists("CLSID\\" + clsid + "\\LocalServer32")) {
    return REGDB_E_CLASSNOTREG;
  }
  out = CreateScriptObject(*cls, count, BehaviourOf(*cls, session, &count));
  return S_OK;
}

}  // namespace tessmoor::script
