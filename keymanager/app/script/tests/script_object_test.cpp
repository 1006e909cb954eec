// The nine scripting objects: interfaces answered, safety options, every
// member reachable through Invoke (answering "not supported" until its
// behaviour is built), error objects, lifetime and the object count, and
// creation only of registered classes.
#include "app/script/script_object.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/script/registration.h"
#include "devices/device_manager.h"
#include "script_fixture.h"
#include "velk/automation/error_info.h"
#include "velk/automation/object_safety.h"

namespace {

using namespace tessmoor::script;
using velk::ComPtr;
using velk::Variant;

// The code the dispatcher puts in EXCEPINFO.scode for a member run with NotBuiltYet behaviour;
// Invoke returns it directly when the caller passes no EXCEPINFO.
constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x81000005u);

// Linear search by exact, case-sensitive name. It throws rather than returning a null reference,
// so a misspelt class name fails the test at once.
const ScriptClass& ClassNamed(std::string_view name) {
  for (const ScriptClass& c : ScriptClasses()) {
    if (c.name == name) return c;
  }
  throw std::runtime_error("no class");
}

// Reports only the HRESULT of QueryInterface. Any pointer handed out is released at once, so the
// probe leaves the object's reference count, and with it the object count, as it found them.
HRESULT Query(IUnknown* object, const IID& iid) {
  void* p = nullptr;
  const HRESULT hr = object->QueryInterface(iid, &p);
  if (p != nullptr) static_cast<IUnknown*>(p)->Release();
  return hr;
}

// Each class's object is asked about the same seven interfaces through both QueryInterface and
// IObjectSafety, so the two must agree on which interfaces the object has.
TEST(ScriptObject, InterfacesAndSafetyOptionsOfEveryClass) {
  velk::ObjectCount count;
  const auto classes = ScriptClasses();
  for (size_t i = 0; i < classes.size(); ++i) {
    const ScriptClass& c = classes[i];
    ComPtr<IDispatch> object = CreateScriptObject(c, count, NotBuiltYet());
    // The next class in the list, wrapping from the last to the first, supplies an IID that is
    // real but belongs to another class; with nine classes, class 8 borrows class 0's interface.
    const IID& other = classes[(i + 1) % classes.size()].defaultInterface->iid;
    struct Case {
      const char* name;
      IID iid;
      HRESULT query;
    };
    const Case cases[] = {
        {"IUnknown", IID_IUnknown, S_OK},
        {"IDispatch", IID_IDispatch, S_OK},
        {"own interface", c.defaultInterface->iid, S_OK},
        {"IObjectSafety", IID_IObjectSafety, S_OK},
        {"ISupportErrorInfo", IID_ISupportErrorInfo, c.supportsErrorInfo ? S_OK : E_NOINTERFACE},
        {"another class's interface", other, E_NOINTERFACE},
        {"IStream", IID_IStream, E_NOINTERFACE},
    };
    ComPtr<IObjectSafety> safety;
    ASSERT_EQ(object->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(safety.put())), S_OK);
    for (const Case& k : cases) {
      EXPECT_EQ(Query(object.get(), k.iid), k.query) << c.name << " " << k.name;
      // Both outputs start at 9 so the test can see that the call overwrote them: 3 and 0 for an
      // answered interface, 0 and 0 with E_NOINTERFACE.
      DWORD supported = 9, enabled = 9;
      EXPECT_EQ(safety->GetInterfaceSafetyOptions(k.iid, &supported, &enabled), k.query)
          << c.name << " " << k.name;
      EXPECT_EQ(supported, k.query == S_OK ? 3u : 0u) << c.name << " " << k.name;
      EXPECT_EQ(enabled, 0u) << c.name << " " << k.name;
    }
    // Options set on the own interface are later read back through IDispatch as enabled 3, so they
    // are expected to be shared by the object's interfaces. Asking for 4, outside the supported 3,
    // is expected to fail with E_FAIL.
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(c.defaultInterface->iid, 3, 3), S_OK);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 4, 4), E_FAIL);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(other, 1, 1), E_NOINTERFACE);
    DWORD supported = 0, enabled = 0;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    EXPECT_EQ(enabled, 3u) << c.name;
  }
  // Every object made in the loop was released by its ComPtr at the end of its iteration, so the
  // count must be back to zero.
  EXPECT_EQ(count.count(), 0u);
}

// Arguments a script would pass to m: a plain value per input, a
// reference for an out parameter.
struct Call {
  std::vector<Variant> values;  // in call order
  // DISPPARAMS holds arguments last-first, so these are plain struct copies of values taken back
  // to front; values must outlive params, because the copies still point into the same data.
  std::vector<VARIANT> reversed;
  // The UI4 that an out parameter's by-reference VARIANT points at. Because params and that
  // pointer name this object's own members, a Call must not be copied or moved while it is in use.
  ULONG outSlot = 0;
  // A property put passes exactly one named argument, DISPID_PROPERTYPUT, which marks the assigned
  // value, as the dispatch convention requires.
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params{};

  explicit Call(const velk::MemberSpec& m) {
    for (const velk::ParamSpec& p : m.params()) {
      // A retval parameter is not passed as an argument; its value comes back through Invoke's
      // result.
      if (p.direction == velk::ParamDirection::Retval) continue;
      if (p.direction == velk::ParamDirection::Out) {
        Variant ref;
        ref->vt = VT_BYREF | VT_UI4;
        ref->pulVal = &outSlot;
        values.push_back(ref);
      } else if (p.type == VT_BSTR || p.type == VT_VARIANT) {
        values.push_back(Variant::Text("text"));
      } else if (p.type == VT_DISPATCH || p.type == VT_UNKNOWN) {
        values.push_back(Variant::Null());
      } else {
        values.push_back(Variant::Int32(1));  // coerced to UI4, INT and VARIANT_BOOL alike
      }
    }
    for (auto it = values.rbegin(); it != values.rend(); ++it) reversed.push_back(*it->get());
    const bool put = m.kind == velk::MemberKind::PropertyPut;
    // The named-argument count is 1 only for a put; methods and gets pass every argument by
    // position.
    params = {reversed.data(), put ? &named : nullptr, static_cast<UINT>(reversed.size()), put ? 1u : 0u};
  }
};

// Maps a member's kind to the one Invoke flag a script engine would use for it.
WORD FlagsOf(const velk::MemberSpec& m) {
  switch (m.kind) {
    case velk::MemberKind::Method:
      return DISPATCH_METHOD;
    case velk::MemberKind::PropertyGet:
      return DISPATCH_PROPERTYGET;
    case velk::MemberKind::PropertyPut:
      return DISPATCH_PROPERTYPUT;
  }
  // Returned only for a kind outside the three listed.
  return 0;
}

// Built members reach the device manager and the registry: a root of its own.
class ScriptObjectMembers : public script_test::FreshRoot {};

TEST_F(ScriptObjectMembers, EveryMemberIsReachedByIdAndByNameAndAnswersNotSupportedUntilBuilt) {
  velk::ObjectCount count;
  size_t members = 0;
  for (const ScriptClass& c : ScriptClasses()) {
    // These classes answer for themselves here; the data classes show the
    // dispatcher's part (their behaviour has tests of its own).
    const bool built = c.name == "VELKCertificate" || c.name == "VELKCertificateEnum" ||
                       c.name == "VELKDeviceEnum" || c.name == "VELKDevice" || c.name == "VELKVersion";
    // Only the listed classes get their real behaviour; every other class gets NotBuiltYet, so its
    // members exercise the dispatcher alone.
    ComPtr<IDispatch> object = CreateScriptObject(c, count, built ? BehaviourOf(c) : NotBuiltYet());
    for (const velk::MemberSpec& m : c.defaultInterface->members) {
      ++members;
      // The name, in another case, leads to the DISPID.
      std::u16string name = velk::Utf8ToUtf16(m.name);
      // Upper-cases ASCII letters only, by subtracting 32 ('a' to 'A'), so "ToString" becomes
      // "TOSTRING"; name lookup must ignore case to find the DISPID.
      for (char16_t& ch : name) ch = (ch >= u'a' && ch <= u'z') ? static_cast<char16_t>(ch - 32) : ch;
      LPOLESTR names[] = {name.data()};
      DISPID id = 0;
      // One name and no parameter names; the test expects the DISPID from the member table.
      EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, 1033, &id), S_OK) << m.name;
      EXPECT_EQ(id, m.dispid) << m.name;

      Call call(m);
      Variant result;
      EXCEPINFO excep{};
      UINT argErr = 0;
      const HRESULT hr =
          object->Invoke(m.dispid, IID_NULL, 1033, FlagsOf(m), &call.params, result.get(), &excep, &argErr);
      if (built) {
        // The member ran: it answered for itself, not the dispatcher for it.
        EXPECT_TRUE(hr == S_OK || (hr == DISP_E_EXCEPTION && excep.scode != kNotSupported))
            << c.name << "." << m.name << " 0x" << std::hex << hr;
        // Frees any strings the member put in excep, so nothing leaks from one iteration to the
        // next.
        velk::ClearExcepInfo(&excep);
        continue;
      }
      // An unbuilt member still reaches its behaviour, which answers not supported; the dispatcher
      // turns that into an exception with that code.
      EXPECT_EQ(hr, DISP_E_EXCEPTION) << c.name << "." << m.name;
      EXPECT_EQ(excep.scode, kNotSupported) << c.name << "." << m.name;
      velk::ClearExcepInfo(&excep);
      // Without EXCEPINFO the member's own result comes back.
      EXPECT_EQ(object->Invoke(m.dispid, IID_NULL, 1033, FlagsOf(m), &call.params, nullptr, nullptr, nullptr),
                kNotSupported)
          << c.name << "." << m.name;
    }
    LPOLESTR bad[] = {const_cast<LPOLESTR>(u"NoSuchMember")};
    DISPID id = 0;
    EXPECT_EQ(object->GetIDsOfNames(IID_NULL, bad, 1, 1033, &id), DISP_E_UNKNOWNNAME);
    // Any riid other than IID_NULL, even IDispatch's own, is expected to give
    // DISP_E_UNKNOWNINTERFACE.
    EXPECT_EQ(object->GetIDsOfNames(IID_IDispatch, bad, 1, 1033, &id), DISP_E_UNKNOWNINTERFACE);
    // No interface has a member with DISPID 1000, so even with null parameters the call is
    // expected to give member not found.
    EXPECT_EQ(object->Invoke(1000, IID_NULL, 1033, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
  }
  // The total over all nine interfaces; the type library check in the tables test prints the same
  // count.
  EXPECT_EQ(members, 117u);
  // The enumerator's token step made the process's device manager; the
  // objects' session ends before it goes.
  tessmoor::script::EndSession(0);
  tessmoor::CDeviceManager::ReleaseInstance();
}

TEST(ScriptObject, TimestampReportsErrorObjectsForItsInterfaceOnly) {
  velk::ObjectCount count;
  const ScriptClass& ts = ClassNamed("VELKTimestamp");
  const IID iid = ts.defaultInterface->iid;
  // Leaves an error object naming the timestamp interface, then fails with a code of its own, so
  // both the description and the code can be traced into EXCEPINFO.
  auto failing = [iid](const velk::MemberSpec& m, velk::CallFrame&) -> HRESULT {
    SetErrorInfo(0,
                 velk::MakeErrorInfo(iid, "Tessmoor.VELKTimestamp", std::string(m.name) + " failed").get());
    return static_cast<HRESULT>(0x81000006u);
  };
  ComPtr<IDispatch> object = CreateScriptObject(ts, count, failing);
  ComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(object->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(support.put())), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(iid), S_OK);
  // Only the class's default interface is reported as supporting error objects; IDispatch and
  // other classes' interfaces get S_FALSE.
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(ClassNamed("VELKVersion").defaultInterface->iid), S_FALSE);

  EXCEPINFO excep{};
  // DISPID 14 is the member that produces the description "ToString failed", so the error object's
  // text reaches bstrDescription.
  EXPECT_EQ(object->Invoke(14, IID_NULL, 1033, DISPATCH_METHOD, nullptr, nullptr, &excep, nullptr),
            DISP_E_EXCEPTION);
  EXPECT_EQ(excep.scode, static_cast<HRESULT>(0x81000006u));
  ASSERT_NE(excep.bstrDescription, nullptr);
  EXPECT_EQ(velk::Utf16ToUtf8(excep.bstrDescription), "ToString failed");
  velk::ClearExcepInfo(&excep);

  // A class without error objects hands none on, even when one was left.
  ComPtr<IDispatch> version = CreateScriptObject(ClassNamed("VELKVersion"), count, failing);
  // VELKVersion does not support error objects, so the call still fails with DISP_E_EXCEPTION but
  // without a description.
  EXPECT_EQ(version->Invoke(1, IID_NULL, 1033, DISPATCH_METHOD, nullptr, nullptr, &excep, nullptr),
            DISP_E_EXCEPTION);
  EXPECT_EQ(excep.bstrDescription, nullptr);
  velk::ClearExcepInfo(&excep);
}

TEST(ScriptObject, ObjectsHoldTheCountAndTheLastReleaseIsReported) {
  int lastReleases = 0;
  // The callback runs each time the count of live objects drops to zero.
  velk::ObjectCount count([&] { ++lastReleases; });
  ComPtr<IDispatch> a = CreateScriptObject(ClassNamed("VELKVersion"), count, NotBuiltYet());
  ComPtr<IDispatch> b = CreateScriptObject(ClassNamed("VELKCertificate"), count, NotBuiltYet());
  EXPECT_EQ(count.count(), 2u);
  // The count follows objects, not references: dropping one of two references to a leaves the
  // count at 2 until the second goes.
  ComPtr<IDispatch> extra = a;  // a second reference on one object
  a.reset();
  EXPECT_EQ(count.count(), 2u);
  extra.reset();
  EXPECT_EQ(count.count(), 1u);
  EXPECT_EQ(lastReleases, 0);
  b.reset();
  EXPECT_EQ(count.count(), 0u);
  // Only the release of the last live object fires the callback, and it fires once.
  EXPECT_EQ(lastReleases, 1);
}

TEST(ScriptObject, AnObjectOutlivesACallThatDropsItsLastReference) {
  int lastReleases = 0;
  velk::ObjectCount count([&] { ++lastReleases; });
  ComPtr<IDispatch> page;
  bool countedDuringCall = false;
  auto dropping = [&](const velk::MemberSpec&, velk::CallFrame&) -> HRESULT {
    page.reset();  // the page lets the object go while its call runs
    // A count of 1 after the page's reset means the object keeps itself alive for the length of
    // its own call.
    countedDuringCall = count.count() == 1;
    return S_OK;
  };
  page = CreateScriptObject(ClassNamed("VELKVersion"), count, dropping);
  // The raw pointer is used because page is emptied during the call.
  IDispatch* raw = page.get();
  Variant result;
  EXPECT_EQ(raw->Invoke(1, IID_NULL, 1033, DISPATCH_METHOD, nullptr, result.get(), nullptr, nullptr), S_OK);
  EXPECT_TRUE(countedDuringCall);
  // Once Invoke returns, the object goes and the last-release callback fires.
  EXPECT_EQ(count.count(), 0u);
  EXPECT_EQ(lastReleases, 1);
}

class ScriptCreation : public script_test::FreshRoot {};

TEST_F(ScriptCreation, OnlyRegisteredClassesAreCreated) {
  velk::ObjectCount count;
  ComPtr<IDispatch> object;
  // A known class that is not registered gives REGDB_E_CLASSNOTREG and leaves object empty; a
  // ProgID that names no class gives the other code, CO_E_CLASSSTRING.
  EXPECT_EQ(CreateRegisteredObject("Tessmoor.VELKDevice", count, object), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(object);
  EXPECT_EQ(CreateRegisteredObject("Tessmoor.NoSuchClass", count, object), CO_E_CLASSSTRING);

  // Registers for the current user under the test's fresh root.
  ASSERT_EQ(RegServerPerUser("/opt/velk/bin/tessmoor"), 0);
  // The version-independent form, the versioned form and a mixed-case form all create the class.
  for (const char* progId : {"Tessmoor.VELKDevice", "Tessmoor.VELKDevice.1", "TESSMOOR.velkdevice"}) {
    ASSERT_EQ(CreateRegisteredObject(progId, count, object), S_OK) << progId;
    EXPECT_EQ(Query(object.get(), ClassNamed("VELKDevice").defaultInterface->iid), S_OK) << progId;
  }
  object.reset();

  // A ProgID whose CLSID names another class does not create this one.
  VELK_HKEY key = nullptr;
  ASSERT_EQ(velk_reg_create_key(VELK_HKEY_CURRENT_USER, "Software\\Classes\\Tessmoor.VELKVersion\\CLSID",
                                VELK_KEY_ALL_ACCESS, &key),
            0);
  // VELKDevice's CLSID, per the table in the tables test, written under VELKVersion's ProgID.
  const std::string other = "{A86A920E-22CD-4E11-92DD-BCEB717D31AC}";
  ASSERT_EQ(velk_reg_set_value(key, "", VELK_REG_SZ, reinterpret_cast<const uint8_t*>(other.c_str()),
                               static_cast<uint32_t>(other.size() + 1)),
            0);
  velk_reg_close_key(key);
  // Creation requires the CLSID found under the ProgID to be the named class's own.
  EXPECT_EQ(CreateRegisteredObject("Tessmoor.VELKVersion", count, object), REGDB_E_CLASSNOTREG);

  ASSERT_EQ(UnregServerPerUser(), 0);
  EXPECT_EQ(CreateRegisteredObject("Tessmoor.VELKDevice", count, object), REGDB_E_CLASSNOTREG);
  // The creations that failed made no objects, and the one that succeeded was released, so nothing
  // is left counted.
  EXPECT_EQ(count.count(), 0u);
}

}  // namespace
