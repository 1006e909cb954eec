// Name look-up and Invoke over a member table: selection by kind, argument
// counts, defaults, coercions, out values and failures.
#include "velk/automation/table_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "test_objects.h"
#include "velk/automation/error_info.h"
#include "velk/automation/guid_text.h"

namespace {

using velk::In;
using velk::InObject;
using velk::InOptional;
using velk::MemberKind;
using velk::MemberSpec;
using velk::Out;
using velk::Retval;
using velk::Variant;

// Dispid 3 appears twice, as a get and a put, so a member is picked by dispid together with the
// call's kind. The slot index a member fills is the parameter's position in its list: for
// Extension the retval is slot 1, after bstrID. ulForce has the default 7, while Write's optional
// BSTR and BOOL have none and arrive as '' and false.
constexpr MemberSpec kMembers[] = {
    {1, MemberKind::Method, "Enum", {In(VT_UI4, "ulType"), InOptional(VT_UI4, "ulForce", 7)}},
    {2, MemberKind::PropertyGet, "Count", {Retval(VT_UI4, "pVal")}},
    {3, MemberKind::PropertyGet, "Label", {Retval(VT_BSTR, "pVal")}},
    {3, MemberKind::PropertyPut, "Label", {In(VT_BSTR, "")}},
    {4, MemberKind::Method, "Feed", {In(VT_VARIANT, "data"), In(VT_BOOL, "vbFlag")}},
    {5, MemberKind::Method, "GetHandle", {Out(VT_UI4, "pVal")}},
    {6,
     MemberKind::Method,
     "Write",
     {In(VT_BSTR, "bstrPath"), InOptional(VT_BSTR, "bstrText"), InOptional(VT_BOOL, "vbBinary")}},
    {7, MemberKind::Method, "Bind", {In(VT_UI4, "ulIndex"), InObject("ITarget", "pITarget")}},
    {8, MemberKind::Method, "Extension", {In(VT_BSTR, "bstrID"), Retval(VT_VARIANT, "pVal")}},
};
// The IID is parsed from braced registry text at compile time.
constexpr velk::InterfaceSpec kTable{"ITest", velk::MakeGuid("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"),
                                     kMembers};

// What a member saw, as text: one entry per parameter.
std::string ShowArg(const VARIANT& v) {
  // References are shown only by their base type: VT_BYREF|VT_UI4 gives "byref 19", a BSTR "byref
  // 8", a VARIANT "byref 12". Retval slots reach the member in this form.
  if ((v.vt & VT_BYREF) != 0) return "byref " + std::to_string(v.vt & VT_TYPEMASK);
  switch (v.vt) {
    case VT_UI4:
      return std::to_string(v.ulVal);
    case VT_BOOL:
      return v.boolVal ? "true" : "false";
    case VT_BSTR:
      // The length comes from SysStringLen, so inner NULs are shown, and a null BSTR ("null")
      // stays apart from an empty one ("''").
      return v.bstrVal == nullptr ? "null"
                                  : "'" + velk::Utf16ToUtf8({v.bstrVal, SysStringLen(v.bstrVal)}) + "'";
    case VT_DISPATCH:
      return v.pdispVal == nullptr ? "no object" : "object";
    case VT_I4:
      return "I4 " + std::to_string(v.lVal);
    default:
      // VT_EMPTY lands here as "vt 0", the result a call shows when its member set none.
      return "vt " + std::to_string(v.vt);
  }
}

// A member implementation that records its calls and fills its slots.
struct Recorder {
  // Stays "" when the dispatcher refuses a request before calling the member; the cases use "" for
  // "not called".
  std::string seen;
  // Returned by every call, so a test can make the member fail after it has filled its slots.
  HRESULT answer = S_OK;
  // The lambda captures this, so the Recorder must outlive every call made through it.
  velk::MemberCall call() {
    return [this](const MemberSpec& m, velk::CallFrame& f) -> HRESULT {
      // Puts are marked with "=", e.g. "Label=('new')", so a get and a put of the same dispid are
      // told apart.
      seen = std::string(m.name) + (m.kind == MemberKind::PropertyPut ? "=" : "") + "(";
      for (size_t i = 0; i < f.size(); ++i) seen += (i ? ", " : "") + ShowArg(f[i]);
      seen += ")";
      if (m.dispid == 2) *f.Slot<ULONG>(0) = 42;
      // The member allocates the BSTR; on failure the dispatcher frees it instead of handing it
      // out.
      if (m.dispid == 3 && m.kind == MemberKind::PropertyGet) *f.Slot<BSTR>(0) = SysAllocString(u"label");
      if (m.dispid == 5) *f.Slot<ULONG>(0) = 0xABCD;
      if (m.dispid == 8) {
        VARIANT* out = f.Slot<VARIANT>(1);
        out->vt = VT_UI4;
        // 0xC0 is shown as "192" in the VARIANT retval case.
        out->ulVal = 0xC0;
      }
      return answer;
    };
  }
};

// Arguments in call order, reversed into DISPPARAMS as a caller does.
struct Args {
  // Owns the arguments; reversed holds bitwise copies of them, so values must outlive each use of
  // params.
  std::vector<Variant> values;
  std::vector<VARIANT> reversed;
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params{};
  DISPPARAMS* make(bool put) {
    reversed.clear();
    // DISPPARAMS holds arguments last first: for Enum(3, 1), rgvarg[0] is 1 and rgvarg[1] is 3.
    for (auto it = values.rbegin(); it != values.rend(); ++it) reversed.push_back(*it->get());
    // A put carries its value as one named argument, DISPID_PROPERTYPUT. Each call rebuilds the
    // same params, so a pointer from an earlier make sees the newest arguments.
    params = {reversed.data(), put ? &named : nullptr, static_cast<UINT>(reversed.size()), put ? 1u : 0u};
    return &params;
  }
};

// A variable passed by reference, as some script engines pass strings.
Variant StringByRef() {
  // Both are static so the string, and the pointer the reference names, outlive every Variant
  // returned and every call reading through it.
  static velk::Bstr text = velk::Bstr::FromUtf8("by reference");
  static BSTR raw = text.get();
  Variant v;
  v->vt = VT_BYREF | VT_BSTR;
  v->pbstrVal = &raw;
  return v;
}

// The placeholder a caller passes for a skipped argument: an optional one then takes its default,
// a required one fails with DISP_E_PARAMNOTOPTIONAL.
Variant Missing() {
  Variant v;
  v->vt = VT_ERROR;
  v->scode = DISP_E_PARAMNOTFOUND;
  return v;
}

struct Case {
  const char* name;
  DISPID dispid;
  WORD flags;
  std::vector<Variant> args;
  HRESULT hr;
  std::string seen;    // the member's view of its parameters ("" = not called)
  std::string result;  // ShowArg of the result
  // 0xFFFF means left untouched. Otherwise it is the failing argument's index in rgvarg, i.e.
  // counted from the last: the first of two arguments reports 1, the second 0.
  UINT argErr = 0xFFFF;
};

TEST(TableDispatch, InvokeCases) {
  // Starts at one reference; the single Variant::Object in the case table adds another.
  automation_test::DispatchObject target;
  const WORD M = DISPATCH_METHOD, G = DISPATCH_PROPERTYGET, P = DISPATCH_PROPERTYPUT;
  {
    const Case cases[] = {
        {"all arguments", 1, M, {Variant::UInt32(3), Variant::UInt32(1)}, S_OK, "Enum(3, 1)", "vt 0"},
        {"optional left off takes its default", 1, M, {Variant::UInt32(3)}, S_OK, "Enum(3, 7)", "vt 0"},
        {"optional as placeholder", 1, M, {Variant::UInt32(3), Missing()}, S_OK, "Enum(3, 7)", "vt 0"},
        {"required as placeholder",
         1,
         M,
         {Missing(), Variant::UInt32(1)},
         DISP_E_PARAMNOTOPTIONAL,
         "",
         "",
         1},
        {"too few", 1, M, {}, DISP_E_BADPARAMCOUNT, "", ""},
        {"too many",
         1,
         M,
         {Variant::UInt32(1), Variant::UInt32(2), Variant::UInt32(3)},
         DISP_E_BADPARAMCOUNT,
         "",
         ""},
        {"coerced from text and I4",
         1,
         M,
         {Variant::Text("12"), Variant::Int32(0)},
         S_OK,
         "Enum(12, 0)",
         "vt 0"},
        {"first argument mismatched",
         1,
         M,
         {Variant::Text("x"), Variant::UInt32(0)},
         DISP_E_TYPEMISMATCH,
         "",
         "",
         1},
        {"second argument overflows",
         1,
         M,
         {Variant::UInt32(0), Variant::Int32(-2)},
         DISP_E_OVERFLOW,
         "",
         "",
         0},
        {"method called as property get", 1, G, {Variant::UInt32(3)}, DISP_E_MEMBERNOTFOUND, "", ""},
        {"method with both flags", 1, M | G, {Variant::UInt32(3)}, S_OK, "Enum(3, 7)", "vt 0"},
        {"no such member", 99, M, {}, DISP_E_MEMBERNOTFOUND, "", ""},
        {"property get", 2, G, {}, S_OK, "Count(byref 19)", "42"},
        {"property get with both flags", 2, M | G, {}, S_OK, "Count(byref 19)", "42"},
        {"property get with an argument", 2, G, {Variant::UInt32(1)}, DISP_E_BADPARAMCOUNT, "", ""},
        {"property of two kinds: get", 3, G, {}, S_OK, "Label(byref 8)", "'label'"},
        {"property of two kinds: put", 3, P, {Variant::Text("new")}, S_OK, "Label=('new')", "vt 0"},
        {"put of a number becomes text", 3, P, {Variant::Int32(5)}, S_OK, "Label=('5')", "vt 0"},
        {"put on a get-only property", 2, P, {Variant::UInt32(1)}, DISP_E_MEMBERNOTFOUND, "", ""},
        {"VARIANT taken as given",
         4,
         M,
         {Variant::Int32(-9), Variant::Bool(true)},
         S_OK,
         "Feed(I4 -9, true)",
         "vt 0"},
        // A VARIANT parameter sees the reference, not a string: the member
        // decides what it accepts. A typed parameter reads through it.
        {"VARIANT keeps the reference",
         4,
         M,
         {StringByRef(), Variant::Bool(false)},
         S_OK,
         "Feed(byref 8, false)",
         "vt 0"},
        {"BSTR reads through the reference", 3, P, {StringByRef()}, S_OK, "Label=('by reference')", "vt 0"},
        {"empty text is not null", 6, M, {Variant::Text("")}, S_OK, "Write('', '', false)", "vt 0"},
        {"null object", 7, M, {Variant::UInt32(1), Variant::Null()}, S_OK, "Bind(1, no object)", "vt 0"},
        {"object", 7, M, {Variant::UInt32(1), Variant::Object(&target)}, S_OK, "Bind(1, object)", "vt 0"},
        {"number for an object",
         7,
         M,
         {Variant::UInt32(1), Variant::UInt32(2)},
         DISP_E_TYPEMISMATCH,
         "",
         "",
         0},
        {"VARIANT retval",
         8,
         M,
         {Variant::Text("2.5.29.15")},
         S_OK,
         "Extension('2.5.29.15', byref 12)",
         "192"},
    };
    // Each case gets a fresh Recorder, result and argument list, so nothing carries over between
    // cases.
    for (const Case& c : cases) {
      Args args;
      args.values = c.args;
      Recorder recorder;
      Variant result;
      EXCEPINFO excep{};
      UINT argErr = 0xFFFF;
      // Only a pure put gets the named value; M | G calls go as unnamed arguments.
      const velk::InvokeRequest request{c.dispid,     c.flags, args.make(c.flags == P),
                                        result.get(), &excep,  &argErr};
      // false means the object does not offer its error object for EXCEPINFO; the failure test
      // covers true.
      const HRESULT hr = velk::InvokeFromTable(kTable, IID_NULL, request, false, recorder.call());
      EXPECT_EQ(hr, c.hr) << c.name;
      EXPECT_EQ(recorder.seen, c.seen) << c.name;
      // A failed call leaves result unchecked, as the member's output is not handed out.
      if (hr == S_OK) {
        EXPECT_EQ(ShowArg(*result.get()), c.result) << c.name;
      }
      EXPECT_EQ(argErr, c.argErr) << c.name;
    }
    EXPECT_EQ(target.refs, 2u);  // the case table's own reference only
  }
  EXPECT_EQ(target.refs, 1u);  // every reference taken for a call is given back
}

// Each of the first four requests is refused before the member runs, which the check on seen
// confirms.
TEST(TableDispatch, RefusedRequests) {
  Recorder recorder;
  Args args;
  args.values.push_back(Variant::UInt32(1));
  // Only IID_NULL may name the interface.
  EXPECT_EQ(velk::InvokeFromTable(kTable, IID_IDispatch, {1, DISPATCH_METHOD, args.make(false)}, false,
                                  recorder.call()),
            DISP_E_UNKNOWNINTERFACE);
  // Named arguments other than a put's value.
  DISPPARAMS* named = args.make(true);
  // Params built for a put, named value included, sent as a method call.
  EXPECT_EQ(velk::InvokeFromTable(kTable, IID_NULL, {1, DISPATCH_METHOD, named}, false, recorder.call()),
            DISP_E_NONAMEDARGS);
  // A put without its named value.
  EXPECT_EQ(velk::InvokeFromTable(kTable, IID_NULL, {3, DISPATCH_PROPERTYPUT, args.make(false)}, false,
                                  recorder.call()),
            DISP_E_PARAMNOTOPTIONAL);
  // Arguments announced but not given.
  DISPPARAMS broken{nullptr, nullptr, 2, 0};
  // Two arguments announced with no array behind them.
  EXPECT_EQ(velk::InvokeFromTable(kTable, IID_NULL, {1, DISPATCH_METHOD, &broken}, false, recorder.call()),
            E_INVALIDARG);
  EXPECT_EQ(recorder.seen, "");
  // No DISPPARAMS at all is a call without arguments.
  EXPECT_EQ(
      velk::InvokeFromTable(kTable, IID_NULL, {2, DISPATCH_PROPERTYGET, nullptr}, false, recorder.call()),
      S_OK);
}

TEST(TableDispatch, OutParametersReachTheCallerOnlyOnSuccess) {
  Recorder recorder;
  // Through a typed reference.
  ULONG handle = 1;
  // A raw VARIANT pointing at a local ULONG; params is reused for all three calls by changing
  // ref's type and target.
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_UI4;
  ref.pulVal = &handle;
  DISPPARAMS params{&ref, nullptr, 1, 0};
  ASSERT_EQ(velk::InvokeFromTable(kTable, IID_NULL, {5, DISPATCH_METHOD, &params}, false, recorder.call()),
            S_OK);
  EXPECT_EQ(handle, 0xABCDu);

  // Through a reference to a VARIANT, whose old value is freed.
  Variant holder = Variant::Text("old");
  // A reference to a VARIANT still holding the "old" BSTR: the dispatcher frees that text and
  // stores VT_UI4 0xABCD.
  ref.vt = VT_BYREF | VT_VARIANT;
  ref.pvarVal = holder.get();
  ASSERT_EQ(velk::InvokeFromTable(kTable, IID_NULL, {5, DISPATCH_METHOD, &params}, false, recorder.call()),
            S_OK);
  EXPECT_EQ(holder->vt, VT_UI4);
  EXPECT_EQ(holder->ulVal, 0xABCDu);

  // A failing member leaves the caller's values as they were.
  handle = 1;
  ref.vt = VT_BYREF | VT_UI4;
  ref.pulVal = &handle;
  // Without an EXCEPINFO the member's own failure HRESULT comes back unchanged.
  recorder.answer = static_cast<HRESULT>(0x81000005u);
  EXPECT_EQ(velk::InvokeFromTable(kTable, IID_NULL, {5, DISPATCH_METHOD, &params}, false, recorder.call()),
            static_cast<HRESULT>(0x81000005u));
  EXPECT_EQ(handle, 1u);
  // Preset to I4 5 so an overwrite by the failed get would show.
  Variant result = Variant::Int32(5);
  EXPECT_EQ(velk::InvokeFromTable(kTable, IID_NULL, {3, DISPATCH_PROPERTYGET, nullptr, result.get()}, false,
                                  recorder.call()),
            static_cast<HRESULT>(0x81000005u));
  EXPECT_EQ(result->vt, VT_I4);  // the BSTR the member made is freed, not handed out (ASan checks)

  // An out parameter given by value cannot receive anything.
  Variant byValue = Variant::UInt32(0);
  // GetHandle's Out parameter given as a plain UI4 instead of a reference.
  DISPPARAMS wrong{byValue.get(), nullptr, 1, 0};
  // Preset to 9 so the written index 0 is visible.
  UINT argErr = 9;
  recorder.answer = S_OK;
  EXPECT_EQ(velk::InvokeFromTable(kTable, IID_NULL, {5, DISPATCH_METHOD, &wrong, nullptr, nullptr, &argErr},
                                  false, recorder.call()),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 0u);
}

TEST(TableDispatch, FailuresAsExceptionsWithTheErrorObject) {
  const HRESULT failure = static_cast<HRESULT>(0x8100000Bu);
  // Leaves an error object on the thread for the dispatcher to pick up, then fails.
  auto failing = [&](const MemberSpec&, velk::CallFrame&) -> HRESULT {
    SetErrorInfo(0, velk::MakeErrorInfo(kTable.iid, "Tessmoor.Test", "the certificate is gone").get());
    return failure;
  };
  struct Case {
    bool supports;
    bool withExcep;
    HRESULT hr;
    const char* description;
  };
  // With support and an EXCEPINFO, the error object's text is copied and DISP_E_EXCEPTION
  // returned. Without support, only scode is set. Without an EXCEPINFO, the raw failure returns.
  const Case cases[] = {
      {true, true, DISP_E_EXCEPTION, "the certificate is gone"},
      {false, true, DISP_E_EXCEPTION, nullptr},
      {true, false, failure, nullptr},
  };
  for (const Case& c : cases) {
    EXCEPINFO excep{};
    const HRESULT hr = velk::InvokeFromTable(
        kTable, IID_NULL, {2, DISPATCH_PROPERTYGET, nullptr, nullptr, c.withExcep ? &excep : nullptr},
        c.supports, failing);
    EXPECT_EQ(hr, c.hr);
    if (c.withExcep) {
      EXPECT_EQ(excep.scode, failure);
      if (c.description != nullptr) {
        ASSERT_NE(excep.bstrDescription, nullptr);
        EXPECT_EQ(velk::Utf16ToUtf8(excep.bstrDescription), c.description);
        EXPECT_EQ(velk::Utf16ToUtf8(excep.bstrSource), "Tessmoor.Test");
      } else {
        EXPECT_EQ(excep.bstrDescription, nullptr);
      }
    }
    // Frees whatever BSTRs the call put into excep, also when none were set.
    velk::ClearExcepInfo(&excep);
    // The error object was taken by the call: none is left behind.
    velk::ComPtr<IErrorInfo> left;
    // S_FALSE shows the error object is consumed even when the object does not offer it.
    EXPECT_EQ(GetErrorInfo(0, left.put()), S_FALSE);
  }

  // A stale error object from before a call never describes its failure.
  SetErrorInfo(0, velk::MakeErrorInfo(kTable.iid, "old", "stale").get());
  EXCEPINFO excep{};
  // Sets no error object, so only the stale one from before the call is on the thread.
  auto plainFailure = [&](const MemberSpec&, velk::CallFrame&) -> HRESULT { return failure; };
  EXPECT_EQ(velk::InvokeFromTable(kTable, IID_NULL, {2, DISPATCH_PROPERTYGET, nullptr, nullptr, &excep}, true,
                                  plainFailure),
            DISP_E_EXCEPTION);
  // The description stays null although support is on and an error object was waiting.
  EXPECT_EQ(excep.bstrDescription, nullptr);
  velk::ClearExcepInfo(&excep);
}

TEST(TableDispatch, NamesAreFoundWithoutRegardToCase) {
  struct Case {
    std::vector<std::u16string> names;
    HRESULT hr;
    std::vector<DISPID> ids;
  };
  // The first name is the member, the rest its parameters by position: for Enum, ULFORCE gives 1
  // and ulType 0. An unknown parameter marks only its own slot; an unknown member marks every
  // slot, parameters included.
  const Case cases[] = {
      {{u"Count"}, S_OK, {2}},
      {{u"COUNT"}, S_OK, {2}},
      {{u"count"}, S_OK, {2}},
      {{u"label"}, S_OK, {3}},
      {{u"Enum", u"ULFORCE", u"ulType"}, S_OK, {1, 1, 0}},
      {{u"Enum", u"nothing"}, DISP_E_UNKNOWNNAME, {1, DISPID_UNKNOWN}},
      {{u"Nothing", u"ulType"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN, DISPID_UNKNOWN}},
      {{u"Coun"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
      {{u"Countx"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
      // Only ASCII letters fold: a look-alike does not match.
      {{u"Cοunt"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
  };
  for (const Case& c : cases) {
    // IdsOfNames takes LPOLESTR, which is not const, so the names are copied into writable
    // strings.
    std::vector<std::u16string> copies = c.names;
    std::vector<LPOLESTR> names;
    for (auto& n : copies) names.push_back(n.data());
    // Preset to 12345 so every slot the call writes is visible.
    std::vector<DISPID> ids(names.size(), 12345);
    EXPECT_EQ(velk::IdsOfNames(kTable, names, ids.data()), c.hr) << velk::Utf16ToUtf8(c.names[0]);
    EXPECT_EQ(ids, c.ids) << velk::Utf16ToUtf8(c.names[0]);
  }
}

}  // namespace

namespace {

TEST(ErrorInfo, OnePerThreadAndTakenOnce) {
  const IID iid = velk::MakeGuid("{11111111-2222-3333-4444-555555555555}");
  ASSERT_EQ(SetErrorInfo(0, velk::MakeErrorInfo(iid, "Source", "here").get()), S_OK);
  // Another thread has its own (none).
  HRESULT elsewhere = E_FAIL;
  // Error objects are per thread, so the new thread finds none while this thread's object stays
  // set.
  std::thread([&] {
    velk::ComPtr<IErrorInfo> info;
    elsewhere = GetErrorInfo(0, info.put());
  }).join();
  EXPECT_EQ(elsewhere, S_FALSE);

  velk::ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  GUID guid{};
  EXPECT_EQ(info->GetGUID(&guid), S_OK);
  EXPECT_TRUE(guid == iid);
  velk::Bstr description;
  EXPECT_EQ(info->GetDescription(description.put()), S_OK);
  EXPECT_EQ(description.ToUtf8(), "here");
  velk::ComPtr<IErrorInfo> again;
  // Taking the error object clears it: a second take gets S_FALSE.
  EXPECT_EQ(GetErrorInfo(0, again.put()), S_FALSE);
  // The output pointer is null after S_FALSE.
  EXPECT_FALSE(again);
  // Setting null clears.
  SetErrorInfo(0, velk::MakeErrorInfo(iid, "Source", "there").get());
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(GetErrorInfo(0, again.put()), S_FALSE);
}

}  // namespace
