// Calls on a scripting object as a page makes them: the member by name
// (GetIDsOfNames), then Invoke with the arguments in call order.
#ifndef TESSMOOR_APP_SCRIPT_TESTS_DATA_PAGE_CALLS_H
#define TESSMOOR_APP_SCRIPT_TESTS_DATA_PAGE_CALLS_H

#include <string>
#include <vector>

#include "page_calls.h"
#include "velk/automation/bstr.h"
#include "velk/automation/table_dispatch.h"
#include "velk/automation/variant.h"
#include "velk/com_ptr.h"

namespace script_test {

// A memory stream holding `bytes` (its position after them).
inline velk::ComPtr<IStream> MemoryStream(const std::vector<uint8_t>& bytes) {
  velk::ComPtr<IStream> s;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.put()), S_OK);
  ULONG written = 0;
  if (!bytes.empty()) {
    EXPECT_EQ(s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written), S_OK);
  }
  return s;
}

struct PageResult {
  HRESULT hr = E_FAIL;  // the member's own result (no EXCEPINFO passed)
  velk::Variant value;
};

inline PageResult PageCall(IDispatch* object, const char* name, std::vector<velk::Variant> args,
                           WORD flags = DISPATCH_METHOD | DISPATCH_PROPERTYGET) {
  PageResult out;
  std::u16string wide = velk::Utf8ToUtf16(name);
  LPOLESTR names[] = {wide.data()};
  DISPID id = 0;
  out.hr = object->GetIDsOfNames(IID_NULL, names, 1, 1033, &id);
  if (FAILED(out.hr)) return out;
  std::vector<VARIANT> reversed;
  for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(*it->get());
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  out.hr = object->Invoke(id, IID_NULL, 1033, flags, &params, out.value.get(), nullptr, nullptr);
  return out;
}

inline std::string Text(const PageResult& r) {
  if (r.value->vt != VT_BSTR) return "<not text>";
  return velk::Utf16ToUtf8({r.value->bstrVal == nullptr ? u"" : r.value->bstrVal, SysStringLen(r.value->bstrVal)});
}

inline velk::Variant Str(const std::string& s) { return velk::Variant::Text(s); }
inline velk::Variant U4(ULONG v) { return velk::Variant::UInt32(v); }

/* The behaviour of a stand-in certificate object, as the page's
 * certificate objects answer: KeyType and ToString of the certificate it
 * holds (none when base64 is empty), FromString recorded into base64. */
struct StandInCertificate {
  ULONG keyType = 1;
  std::string base64;

  velk::MemberCall Behaviour() {
    return [this](const velk::MemberSpec& m, velk::CallFrame& f) -> HRESULT {
      const std::string_view name = m.name;
      if (name == "FromString") {
        base64 = velk::Utf16ToUtf8({f.String(0) == nullptr ? u"" : f.String(0), SysStringLen(f.String(0))});
        return S_OK;
      }
      if (base64.empty()) return static_cast<HRESULT>(0x8100000Bu);
      if (name == "KeyType") {
        *f.Slot<ULONG>(0) = keyType;
        return S_OK;
      }
      if (name == "ToString") {
        *f.Slot<BSTR>(0) = velk::Bstr::FromUtf8(base64).release();
        return S_OK;
      }
      return static_cast<HRESULT>(0x81000005u);
    };
  }
};

}  // namespace script_test

#endif
