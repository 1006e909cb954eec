/*
 * Looks up a member's DISPID by name, then invokes it with zero or one positional argument. A
 * dispatch exception is unwrapped to its scode, so the caller sees the object's own failure code.
 */
#include "app/script/object_calls.h"

#include <string>

#include "velk/automation/error_info.h"

namespace tessmoor::script {

KeyManagerResult AskObject(IDispatch* object, const char16_t* name, VARIANT* argument, velk::Variant& out,
                           WORD flags) {
  if (object == nullptr) return KMR_BAD_ARGUMENT;
  std::u16string wide(name);
  LPOLESTR names[] = {wide.data()};
  DISPID id = 0;
  if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, 1033, &id))) return KMR_BAD_ARGUMENT;
  DISPPARAMS params{argument, nullptr, argument != nullptr ? 1u : 0u, 0};
  EXCEPINFO excep{};
  HRESULT hr = object->Invoke(id, IID_NULL, 1033, flags, &params, out.put(), &excep, nullptr);
  if (hr == DISP_E_EXCEPTION) hr = excep.scode;
  velk::ClearExcepInfo(&excep);
  // Any success HRESULT, including S_FALSE, becomes KMR_SUCCESS.
  return FAILED(hr) ? static_cast<KeyManagerResult>(hr) : KMR_SUCCESS;
}

}  // namespace tessmoor::script
