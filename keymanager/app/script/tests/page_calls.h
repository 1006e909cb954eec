// Calls into scripting objects as a page's script engine makes them: the
// member found by name, then Invoke with method-or-get flags and the
// arguments in reverse order; a failure's HRESULT read from EXCEPINFO.
#ifndef TESSMOOR_APP_SCRIPT_TESTS_PAGE_CALLS_H
#define TESSMOOR_APP_SCRIPT_TESTS_PAGE_CALLS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/script/script_classes.h"
#include "app/script/script_object.h"
#include "velk/automation/error_info.h"

namespace script_test {

struct Answer {
  HRESULT hr = E_FAIL;
  velk::Variant value;

  // The text result; "" for no text.
  std::string Text() const {
    if (value->vt != VT_BSTR) return "<not a string>";
    return velk::Utf16ToUtf8(std::u16string_view(value->bstrVal == nullptr ? u"" : value->bstrVal,
                                                 SysStringLen(value->bstrVal)));
  }
  bool NoText() const { return value->vt == VT_BSTR && value->bstrVal == nullptr; }
  ULONG Number() const { return value->vt == VT_UI4 ? value->ulVal : 0xDEADBEEF; }
};

inline Answer Call(IDispatch* object, std::u16string name, std::vector<velk::Variant> args = {}) {
  Answer answer;
  LPOLESTR names[] = {name.data()};
  DISPID id = 0;
  answer.hr = object->GetIDsOfNames(IID_NULL, names, 1, 1033, &id);
  if (FAILED(answer.hr)) return answer;
  std::vector<VARIANT> reversed;
  for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(*it->get());
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  EXCEPINFO excep{};
  answer.hr = object->Invoke(id, IID_NULL, 1033, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params, answer.value.put(),
                             &excep, nullptr);
  if (answer.hr == DISP_E_EXCEPTION) answer.hr = excep.scode;
  velk::ClearExcepInfo(&excep);
  return answer;
}

inline const tessmoor::script::ScriptClass& ClassNamed(std::string_view name) {
  for (const auto& c : tessmoor::script::ScriptClasses()) {
    if (c.name == name) return c;
  }
  throw std::runtime_error("no class");
}

// A new object of the class with its built behaviour, made for `session`.
inline velk::ComPtr<IDispatch> New(velk::ObjectCount& count, std::string_view name,
                                   tessmoor::script::PageSession session = 0) {
  const auto& cls = ClassNamed(name);
  return tessmoor::script::CreateScriptObject(cls, count, tessmoor::script::BehaviourOf(cls, session));
}

// GetCertObj's handle (its out parameter), or 0xFFFFFFFF when the call failed.
inline ULONG HandleOf(IDispatch* cert) {
  ULONG handle = 0xFFFFFFFF;
  velk::Variant ref;
  ref->vt = VT_BYREF | VT_UI4;
  ref->pulVal = &handle;
  if (Call(cert, u"GetCertObj", {ref}).hr != S_OK) return 0xFFFFFFFF;
  return handle;
}

}  // namespace script_test

#endif
