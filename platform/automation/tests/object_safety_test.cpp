// Safety options: which interfaces are answered, and how a mask sets them.
#include "velk/automation/object_safety.h"

#include <gtest/gtest.h>

#include "test_objects.h"

namespace {

// An object answering IUnknown, IDispatch and IObjectSafety.
class SafeObject final : public automation_test::DispatchObject, public IObjectSafety {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IObjectSafety) {
      AddRef();
      *ppv = static_cast<IObjectSafety*>(this);
      return S_OK;
    }
    return DispatchObject::QueryInterface(riid, ppv);
  }
  ULONG AddRef() override { return DispatchObject::AddRef(); }
  ULONG Release() override { return DispatchObject::Release(); }
  HRESULT GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) override {
    return options.Get(static_cast<IDispatch*>(this), riid, supported, enabled);
  }
  HRESULT SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD wanted) override {
    return options.Set(static_cast<IDispatch*>(this), riid, mask, wanted);
  }
  velk::SafetyOptions options{INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA};
};

TEST(ObjectSafety, OptionsAreReportedOnlyForAnsweredInterfaces) {
  SafeObject object;
  struct Case {
    const char* name;
    IID iid;
    HRESULT hr;
    DWORD supported;
  };
  const Case cases[] = {
      {"IDispatch", IID_IDispatch, S_OK, 3},
      {"IUnknown", IID_IUnknown, S_OK, 3},
      {"IObjectSafety", IID_IObjectSafety, S_OK, 3},
      {"IStream", IID_IStream, E_NOINTERFACE, 0},
  };
  for (const Case& c : cases) {
    DWORD supported = 0xFF;
    DWORD enabled = 0xFF;
    EXPECT_EQ(object.GetInterfaceSafetyOptions(c.iid, &supported, &enabled), c.hr) << c.name;
    EXPECT_EQ(supported, c.supported) << c.name;
    EXPECT_EQ(enabled, 0u) << c.name;  // none enabled at creation
  }
  DWORD one = 0;
  EXPECT_EQ(object.GetInterfaceSafetyOptions(IID_IDispatch, &one, nullptr), E_POINTER);
  EXPECT_EQ(object.GetInterfaceSafetyOptions(IID_IDispatch, nullptr, &one), E_POINTER);
  EXPECT_EQ(object.refs, 1u);  // the queries gave their references back
}

TEST(ObjectSafety, SettingOptionsFollowsTheMask) {
  SafeObject object;
  struct Step {
    IID iid;
    DWORD mask;
    DWORD wanted;
    HRESULT hr;
    DWORD enabledAfter;
  };
  const Step steps[] = {
      {IID_IDispatch, 1, 1, S_OK, 1},          // caller option on
      {IID_IDispatch, 2, 3, S_OK, 3},          // only the masked bit changes
      {IID_IDispatch, 1, 0, S_OK, 2},          // caller option off, data option kept
      {IID_IDispatch, 0, 3, S_OK, 2},          // an empty mask changes nothing
      {IID_IDispatch, 4, 4, E_FAIL, 2},        // a bit outside the supported ones
      {IID_IDispatch, 7, 3, E_FAIL, 2},        // even with supported bits beside it
      {IID_IStream, 1, 1, E_NOINTERFACE, 2},   // an interface not answered
      {IID_IObjectSafety, 3, 1, S_OK, 1},      // the object holds one set of options
      {IID_IUnknown, 3, 0xFFFFFFFF, S_OK, 3},  // wanted bits beyond the mask are dropped
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(object.SetInterfaceSafetyOptions(s.iid, s.mask, s.wanted), s.hr) << "step " << i;
    DWORD supported = 0;
    DWORD enabled = 0;
    ASSERT_EQ(object.GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    EXPECT_EQ(enabled, s.enabledAfter) << "step " << i;
  }
}

}  // namespace
