/* VARIANT: a tagged value of scripting calls, with Windows' type codes and
 * layout of the tag. The types held are those scripting objects exchange:
 * VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R8 (numbers from scripts), VT_BSTR,
 * VT_DISPATCH, VT_ERROR (an argument left out), VT_BOOL, VT_VARIANT (only
 * by reference), VT_UNKNOWN, VT_UI4 and VT_INT, each also with VT_BYREF (a
 * pointer to a value the caller owns).
 *
 * A VARIANT owns its BSTR and one reference on its interface; a by-reference
 * VARIANT owns nothing. VariantClear frees what it owns and leaves VT_EMPTY;
 * velk::Variant does that with its life. */
#ifndef VELK_AUTOMATION_VARIANT_H
#define VELK_AUTOMATION_VARIANT_H

#include <utility>

#include "velk/automation/bstr.h"

typedef uint16_t VARTYPE;
typedef uint16_t WORD;
typedef int16_t SHORT;
typedef int32_t LONG;
typedef int32_t INT;
typedef int16_t VARIANT_BOOL;
typedef int32_t SCODE;
typedef uint32_t LCID;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_UI4 = 19,
  VT_INT = 22,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF
};

class IDispatch;

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    SHORT iVal;
    LONG lVal;
    double dblVal;
    BSTR bstrVal;
    IDispatch* pdispVal;
    SCODE scode;
    VARIANT_BOOL boolVal;
    IUnknown* punkVal;
    ULONG ulVal;
    INT intVal;
    SHORT* piVal;
    LONG* plVal;
    double* pdblVal;
    BSTR* pbstrVal;
    IDispatch** ppdispVal;
    SCODE* pscode;
    VARIANT_BOOL* pboolVal;
    VARIANT* pvarVal;
    IUnknown** ppunkVal;
    ULONG* pulVal;
    INT* pintVal;
    void* byref;
  };
};
typedef VARIANT VARIANTARG;

// Automation's errors for values and calls.
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = static_cast<HRESULT>(0x80020001u);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
inline constexpr HRESULT DISP_E_NONAMEDARGS = static_cast<HRESULT>(0x80020007u);
inline constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008u);
inline constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009u);
inline constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000Au);
inline constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = static_cast<HRESULT>(0x8002000Fu);

// {00020400-0000-0000-C000-000000000046}
inline constexpr IID IID_IDispatch = {
    0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Sets VT_EMPTY without freeing anything.
void VariantInit(VARIANT* v);
// Frees what v owns and leaves VT_EMPTY. DISP_E_BADVARTYPE (v untouched)
// for a type outside the list above.
HRESULT VariantClear(VARIANT* v);
// Clears dest and makes it an owning copy of src: a new BSTR, one more
// reference; a by-reference src is copied as the same reference.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// As VariantCopy, but a by-reference src is copied as the value it points at.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src);
/* Converts src (read through a reference) to type vt into dest (dest may be
 * src). The conversions are those of the table in variant_change_type.cpp:
 * DISP_E_TYPEMISMATCH where no conversion exists, DISP_E_OVERFLOW where the
 * value does not fit; dest is left untouched on failure. wFlags is 0. */
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, WORD wFlags, VARTYPE vt);

namespace velk {

// The owner of one VARIANT's value.
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  Variant(const Variant& other) : Variant() { VariantCopy(&v_, &other.v_); }
  Variant(Variant&& other) noexcept : v_(other.v_) { VariantInit(&other.v_); }
  Variant& operator=(Variant other) noexcept {
    std::swap(v_, other.v_);
    return *this;
  }
  ~Variant() { VariantClear(&v_); }

  static Variant Int32(LONG value) {
    return Of(VT_I4, [&](VARIANT& v) { v.lVal = value; });
  }
  static Variant UInt32(ULONG value) {
    return Of(VT_UI4, [&](VARIANT& v) { v.ulVal = value; });
  }
  static Variant Bool(bool value) {
    return Of(VT_BOOL, [&](VARIANT& v) { v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE; });
  }
  static Variant Text(std::string_view utf8) {
    return Of(VT_BSTR, [&](VARIANT& v) { v.bstrVal = Bstr::FromUtf8(utf8).release(); });
  }
  // Takes over s.
  static Variant String(Bstr s) {
    return Of(VT_BSTR, [&](VARIANT& v) { v.bstrVal = s.release(); });
  }
  static Variant Null() {
    return Of(VT_NULL, [](VARIANT&) {});
  }
  // Takes one more reference on p.
  static Variant Object(IDispatch* p);
  static Variant Unknown(IUnknown* p);

  VARIANT* get() { return &v_; }
  const VARIANT* get() const { return &v_; }
  VARIANT* operator->() { return &v_; }
  const VARIANT* operator->() const { return &v_; }
  // Frees the held value and gives the slot to a function that fills it.
  VARIANT* put() {
    VariantClear(&v_);
    return &v_;
  }

 private:
  template <class Fill>
  static Variant Of(VARTYPE vt, Fill fill) {
    Variant r;
    r.v_.vt = vt;
    fill(r.v_);
    return r;
  }
  VARIANT v_;
};

}  // namespace velk

#endif
