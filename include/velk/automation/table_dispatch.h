/* Invoke over a member table: finds the member by DISPID and call kind,
 * checks the argument count, coerces each argument to its parameter's type
 * (VariantChangeType), fills optional parameters left out with their
 * defaults, calls the member, and returns its retval as the result.
 *
 * The member receives its parameters in declaration order as a CallFrame:
 *   - an input of type VT_VARIANT: the caller's VARIANT as given (also a
 *     by-reference one), borrowed;
 *   - any other input: a VARIANT of exactly the parameter's type, borrowed
 *     for the call (a null BSTR or object may arrive);
 *   - an out parameter or the retval: a VT_BYREF VARIANT of the parameter's
 *     type pointing at a slot that starts empty (0, null); what the member
 *     stores there is handed to the caller only when it succeeds.
 * An out parameter's argument is a VT_BYREF VARIANT of its type or a
 * VT_BYREF | VT_VARIANT; the old string or object it points at is freed when
 * the new value is stored. The result VARIANT (when given) is overwritten
 * without being freed: the caller passes an empty one; it is VT_EMPTY for a
 * member without retval and left untouched when the call fails.
 *
 * Results: DISP_E_UNKNOWNINTERFACE (riid not IID_NULL), DISP_E_MEMBERNOTFOUND
 * (no member of that DISPID and kind), DISP_E_NONAMEDARGS (named arguments
 * other than a property put's value), DISP_E_BADPARAMCOUNT (more arguments
 * than parameters, or fewer than the required ones), DISP_E_PARAMNOTOPTIONAL
 * (an argument left out, VT_ERROR DISP_E_PARAMNOTFOUND, for a required
 * parameter), DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW (an argument that does
 * not convert; *puArgErr names its index in rgvarg). A member's failure hr
 * comes back as DISP_E_EXCEPTION with EXCEPINFO.scode = hr (and the thread's
 * error object's description and source when the object supports error
 * information), or as hr itself when the caller passed no EXCEPINFO. */
#ifndef VELK_AUTOMATION_TABLE_DISPATCH_H
#define VELK_AUTOMATION_TABLE_DISPATCH_H

#include <functional>
#include <span>

#include "velk/automation/member_table.h"

namespace velk {

class CallFrame {
 public:
  explicit CallFrame(std::span<VARIANT> args) : args_(args) {}
  size_t size() const { return args_.size(); }
  VARIANT& operator[](size_t i) { return args_[i]; }

  // Inputs by their parameter's type.
  ULONG UInt32(size_t i) const { return args_[i].ulVal; }
  INT Int(size_t i) const { return args_[i].intVal; }
  bool Bool(size_t i) const { return args_[i].boolVal != VARIANT_FALSE; }
  BSTR String(size_t i) const { return args_[i].bstrVal; }
  const VARIANT& Value(size_t i) const { return args_[i]; }
  IDispatch* Object(size_t i) const { return args_[i].pdispVal; }
  IUnknown* Unknown(size_t i) const { return args_[i].punkVal; }
  // An out parameter's or the retval's slot.
  template <class T>
  T* Slot(size_t i) const {
    return static_cast<T*>(args_[i].byref);
  }

 private:
  std::span<VARIANT> args_;
};

using MemberCall = std::function<HRESULT(const MemberSpec&, CallFrame&)>;

struct InvokeRequest {
  DISPID dispid = DISPID_UNKNOWN;
  WORD flags = 0;
  DISPPARAMS* params = nullptr;
  VARIANT* result = nullptr;
  EXCEPINFO* excepInfo = nullptr;
  UINT* argErr = nullptr;
};

// supportsErrorInfo: the object leaves error objects for this interface.
HRESULT InvokeFromTable(const InterfaceSpec& table, REFIID riid, const InvokeRequest& request,
                        bool supportsErrorInfo, const MemberCall& call);

}  // namespace velk

#endif
