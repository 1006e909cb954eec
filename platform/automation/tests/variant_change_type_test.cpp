// VARIANT ownership and the conversion table scripts' arguments go through.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_objects.h"
#include "velk/automation/dispatch.h"

namespace {

using automation_test::DispatchObject;
using automation_test::PlainObject;
using velk::Variant;

// The value of v as text: "TYPE:value".
std::string Show(const VARIANT& v) {
  // Each case reads the union member that matches the tag and prefixes a type name, so a result of
  // the wrong type fails visibly. For example, a VT_BOOL holding VARIANT_TRUE prints "BOOL:-1".
  // Any type not listed prints as "vt N", so a result type nobody expected still shows up in the
  // failure message instead of being read through the wrong member.
  switch (v.vt) {
    case VT_EMPTY:
      return "EMPTY";
    case VT_NULL:
      return "NULL";
    case VT_I2:
      return "I2:" + std::to_string(v.iVal);
    case VT_I4:
      return "I4:" + std::to_string(v.lVal);
    case VT_INT:
      return "INT:" + std::to_string(v.intVal);
    case VT_UI4:
      return "UI4:" + std::to_string(v.ulVal);
    case VT_R8:
      return "R8:" + std::to_string(v.dblVal);
    case VT_BOOL:
      return "BOOL:" + std::to_string(v.boolVal);
    case VT_BSTR:
      // A null BSTR prints "BSTR:null", while an allocated empty string prints "BSTR:". The table
      // depends on this difference: empty to BSTR must give "BSTR:", and null text must stay
      // "BSTR:null".
      return v.bstrVal == nullptr ? "BSTR:null"
                                  : "BSTR:" + velk::Utf16ToUtf8({v.bstrVal, SysStringLen(v.bstrVal)});
    case VT_DISPATCH:
      return v.pdispVal == nullptr ? "DISPATCH:null" : "DISPATCH:object";
    case VT_UNKNOWN:
      return v.punkVal == nullptr ? "UNKNOWN:null" : "UNKNOWN:object";
    case VT_ERROR:
      return "ERROR:" + std::to_string(v.scode);
    default:
      return "vt " + std::to_string(v.vt);
  }
}

Variant Real(double d) {
  Variant v;
  v->vt = VT_R8;
  v->dblVal = d;
  return v;
}

Variant Short(SHORT s) {
  Variant v;
  v->vt = VT_I2;
  v->iVal = s;
  return v;
}

// Real, Short and NullString set vt and the matching member by hand. NullString gives a VT_BSTR
// whose pointer is null, and several rows below expect it to behave differently from an empty
// string.
Variant NullString() {
  Variant v;
  v->vt = VT_BSTR;
  v->bstrVal = nullptr;
  return v;
}

// This is one row of the table. source is a factory, so every row builds a fresh value inside the
// loop. result is only checked when hr is S_OK; for any failure code the destination must still
// read I4:99.
struct Case {
  const char* name;
  std::function<Variant()> source;
  VARTYPE target;
  HRESULT hr;
  const char* result;  // Show() of the result when hr is S_OK
};

TEST(VariantChangeType, ConversionTable) {
  // Worked numbers behind the rows: 40000 is above the SHORT maximum of 32767, so it overflows.
  // true is read as -1, so true to UI4 falls below 0 and overflows. 2.5 becomes 2 and 3.5 becomes
  // 4 because rounding goes half to even. 4294967296.0 is one past the ULONG maximum, so it
  // overflows.
  const Case cases[] = {
      // Empty: zero, false, an empty (not null) string.
      {"empty to UI4", [] { return Variant(); }, VT_UI4, S_OK, "UI4:0"},
      {"empty to BOOL", [] { return Variant(); }, VT_BOOL, S_OK, "BOOL:0"},
      {"empty to BSTR", [] { return Variant(); }, VT_BSTR, S_OK, "BSTR:"},
      {"empty to DISPATCH", [] { return Variant(); }, VT_DISPATCH, S_OK, "DISPATCH:null"},
      // Null converts to nothing but an object slot.
      {"null to UI4", [] { return Variant::Null(); }, VT_UI4, DISP_E_TYPEMISMATCH, ""},
      {"null to BSTR", [] { return Variant::Null(); }, VT_BSTR, DISP_E_TYPEMISMATCH, ""},
      {"null to UNKNOWN", [] { return Variant::Null(); }, VT_UNKNOWN, S_OK, "UNKNOWN:null"},
      // Integers, range-checked.
      {"I4 to UI4", [] { return Variant::Int32(7); }, VT_UI4, S_OK, "UI4:7"},
      {"negative I4 to UI4", [] { return Variant::Int32(-1); }, VT_UI4, DISP_E_OVERFLOW, ""},
      {"UI4 max to I4", [] { return Variant::UInt32(0xFFFFFFFFu); }, VT_I4, DISP_E_OVERFLOW, ""},
      {"UI4 max to UI4", [] { return Variant::UInt32(0xFFFFFFFFu); }, VT_UI4, S_OK, "UI4:4294967295"},
      {"I4 to I2 too big", [] { return Variant::Int32(40000); }, VT_I2, DISP_E_OVERFLOW, ""},
      {"I2 to INT", [] { return Short(-5); }, VT_INT, S_OK, "INT:-5"},
      {"I4 to BOOL", [] { return Variant::Int32(2); }, VT_BOOL, S_OK, "BOOL:-1"},
      {"zero to BOOL", [] { return Variant::Int32(0); }, VT_BOOL, S_OK, "BOOL:0"},
      {"I4 to BSTR", [] { return Variant::Int32(-42); }, VT_BSTR, S_OK, "BSTR:-42"},
      {"I4 to DISPATCH", [] { return Variant::Int32(1); }, VT_DISPATCH, DISP_E_TYPEMISMATCH, ""},
      // Booleans: true is -1.
      {"true to I4", [] { return Variant::Bool(true); }, VT_I4, S_OK, "I4:-1"},
      {"true to UI4", [] { return Variant::Bool(true); }, VT_UI4, DISP_E_OVERFLOW, ""},
      {"false to UI4", [] { return Variant::Bool(false); }, VT_UI4, S_OK, "UI4:0"},
      {"true to BSTR", [] { return Variant::Bool(true); }, VT_BSTR, S_OK, "BSTR:True"},
      // Reals: rounded half to even, range-checked.
      {"2.5 to UI4", [] { return Real(2.5); }, VT_UI4, S_OK, "UI4:2"},
      {"3.5 to UI4", [] { return Real(3.5); }, VT_UI4, S_OK, "UI4:4"},
      {"-0.4 to UI4", [] { return Real(-0.4); }, VT_UI4, S_OK, "UI4:0"},
      {"4294967295 to UI4", [] { return Real(4294967295.0); }, VT_UI4, S_OK, "UI4:4294967295"},
      {"4294967296 to UI4", [] { return Real(4294967296.0); }, VT_UI4, DISP_E_OVERFLOW, ""},
      {"0.5 to BOOL", [] { return Real(0.5); }, VT_BOOL, S_OK, "BOOL:-1"},
      {"1.5 to BSTR", [] { return Real(1.5); }, VT_BSTR, S_OK, "BSTR:1.5"},
      // Text as a number or a truth value.
      {"text to UI4", [] { return Variant::Text(" 12 "); }, VT_UI4, S_OK, "UI4:12"},
      {"text with sign", [] { return Variant::Text("+3"); }, VT_I4, S_OK, "I4:3"},
      {"negative text to UI4", [] { return Variant::Text("-1"); }, VT_UI4, DISP_E_OVERFLOW, ""},
      {"words to UI4", [] { return Variant::Text("twelve"); }, VT_UI4, DISP_E_TYPEMISMATCH, ""},
      {"trailing junk", [] { return Variant::Text("12abc"); }, VT_UI4, DISP_E_TYPEMISMATCH, ""},
      {"empty text to UI4", [] { return Variant::Text(""); }, VT_UI4, DISP_E_TYPEMISMATCH, ""},
      {"null text to UI4", [] { return NullString(); }, VT_UI4, DISP_E_TYPEMISMATCH, ""},
      {"huge text", [] { return Variant::Text("1e400"); }, VT_UI4, DISP_E_OVERFLOW, ""},
      {"TRUE to BOOL", [] { return Variant::Text("TRUE"); }, VT_BOOL, S_OK, "BOOL:-1"},
      {"false to BOOL", [] { return Variant::Text("false"); }, VT_BOOL, S_OK, "BOOL:0"},
      {"0 to BOOL", [] { return Variant::Text("0"); }, VT_BOOL, S_OK, "BOOL:0"},
      {"yes to BOOL", [] { return Variant::Text("yes"); }, VT_BOOL, DISP_E_TYPEMISMATCH, ""},
      {"text to BSTR", [] { return Variant::Text("证书"); }, VT_BSTR, S_OK, "BSTR:证书"},
      {"null text stays null", [] { return NullString(); }, VT_BSTR, S_OK, "BSTR:null"},
      {"text to DISPATCH", [] { return Variant::Text("x"); }, VT_DISPATCH, DISP_E_TYPEMISMATCH, ""},
      // Errors (left-out arguments) convert to nothing else.
      {"error to UI4",
       [] {
         // The tag and scode are set by hand so that this source carries DISP_E_PARAMNOTFOUND. The
         // conversion only passes an error through when the target is VT_ERROR, so a UI4 target
         // gives a type mismatch.
         Variant v;
         v->vt = VT_ERROR;
         v->scode = DISP_E_PARAMNOTFOUND;
         return v;
       },
       VT_UI4, DISP_E_TYPEMISMATCH, ""},
      // Targets outside the list.
      {"to VT_VARIANT", [] { return Variant::Int32(1); }, VT_VARIANT, DISP_E_BADVARTYPE, ""},
      {"to 0x7F", [] { return Variant::Int32(1); }, 0x7F, DISP_E_BADVARTYPE, ""},
  };
  for (const Case& c : cases) {
    const Variant source = c.source();
    // dest starts as a known non-empty value. This lets the check below prove that a failed
    // conversion returns before dest is cleared.
    Variant dest = Variant::Int32(99);  // untouched on failure
    // Flags are passed as 0 because the conversion ignores its flags argument.
    const HRESULT hr = VariantChangeType(dest.get(), source.get(), 0, c.target);
    EXPECT_EQ(hr, c.hr) << c.name;
    // On success, the row's expected text is compared. On failure, the expected text is I4:99,
    // which shows that dest was neither cleared nor overwritten.
    EXPECT_EQ(Show(*dest.get()), hr == S_OK ? std::string(c.result) : std::string("I4:99")) << c.name;
  }
}

TEST(VariantChangeType, ReadsThroughReferences) {
  // A by-reference string converts as the string it points at; the
  // reference itself is not owned and stays with the caller.
  velk::Bstr text = velk::Bstr::FromUtf8("77");
  // A VT_BYREF | VT_BSTR value stores the address of a BSTR variable, not the string itself. So
  // raw holds the pointer, and text still owns the string and frees it.
  BSTR raw = text.get();
  VARIANT byRef;
  // VariantInit zeroes the reserved fields and the value before the tag is set by hand.
  VariantInit(&byRef);
  byRef.vt = VT_BYREF | VT_BSTR;
  byRef.pbstrVal = &raw;
  Variant n;
  // The conversion dereferences pbstrVal once and then parses "77" as a number.
  ASSERT_EQ(VariantChangeType(n.get(), &byRef, 0, VT_UI4), S_OK);
  EXPECT_EQ(Show(*n.get()), "UI4:77");

  // A reference to a VARIANT converts as that VARIANT.
  Variant inner = Variant::Bool(true);
  // Only one level of reference is followed. pvarVal must point at a VARIANT that is not itself
  // by-reference; otherwise the result is DISP_E_TYPEMISMATCH.
  VARIANT toVariant;
  VariantInit(&toVariant);
  toVariant.vt = VT_BYREF | VT_VARIANT;
  toVariant.pvarVal = inner.get();
  Variant s;
  ASSERT_EQ(VariantChangeType(s.get(), &toVariant, 0, VT_BSTR), S_OK);
  // The Boolean source keeps a flag while it is held as the integer -1. That flag is why the text
  // result is "True" and not "-1".
  EXPECT_EQ(Show(*s.get()), "BSTR:True");

  // In place: the converted value replaces the source.
  Variant place = Variant::Text("5");
  // Source and destination are the same VARIANT. The conversion builds its result completely
  // before it clears dest, so the string "5" is parsed before it is freed.
  ASSERT_EQ(VariantChangeType(place.get(), place.get(), 0, VT_I4), S_OK);
  EXPECT_EQ(Show(*place.get()), "I4:5");
}

TEST(VariantChangeType, ObjectsKeepTheirReferencesBalanced) {
  DispatchObject dispatch;
  PlainObject plain;
  {
    const Variant asUnknown = Variant::Unknown(&dispatch);
    // One reference is taken by Variant::Unknown. The count returns to 1 once the scope ends, as
    // checked at the bottom.
    EXPECT_EQ(dispatch.refs, 2u);
    Variant asDispatch;
    // The source is tagged VT_UNKNOWN, so the conversion asks QueryInterface for IDispatch. The
    // reference that call returns is the one asDispatch holds, which is why the count rises by
    // exactly one.
    ASSERT_EQ(VariantChangeType(asDispatch.get(), asUnknown.get(), 0, VT_DISPATCH), S_OK);
    EXPECT_EQ(asDispatch->pdispVal, static_cast<IDispatch*>(&dispatch));
    EXPECT_EQ(dispatch.refs, 3u);

    const Variant plainUnknown = Variant::Unknown(&plain);
    Variant failed = Variant::Int32(1);
    // PlainObject gives no IDispatch, so the conversion reports a mismatch. failed keeps its I4
    // value, and no extra reference is left behind.
    EXPECT_EQ(VariantChangeType(failed.get(), plainUnknown.get(), 0, VT_DISPATCH), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(plain.refs, 2u);

    const Variant object = Variant::Object(&dispatch);
    Variant toNumber;
    // An object is never asked for a default value, so converting it to a number is a type
    // mismatch, not a call into the object.
    EXPECT_EQ(VariantChangeType(toNumber.get(), object.get(), 0, VT_UI4), DISP_E_TYPEMISMATCH);
  }
  // Leaving the scope destroyed every Variant that held a reference, so both counts are back to
  // the object's own single reference.
  EXPECT_EQ(dispatch.refs, 1u);
  EXPECT_EQ(plain.refs, 1u);
}

TEST(Variant, CopyClearAndOwnership) {
  DispatchObject object;
  Variant text = Variant::Text("abc");
  {
    // Copying a string Variant gives the copy its own allocation, so the pointers differ while the
    // text is equal.
    Variant copy(text);
    EXPECT_NE(copy->bstrVal, text->bstrVal);  // a string of its own
    EXPECT_EQ(Show(*copy.get()), "BSTR:abc");
    const Variant o1 = Variant::Object(&object);
    const Variant o2(o1);
    // o1 and o2 each hold a reference, so the count is the starting 1 plus 2.
    EXPECT_EQ(object.refs, 3u);
  }
  EXPECT_EQ(object.refs, 1u);

  // A by-reference VARIANT owns nothing: clearing it leaves the string.
  BSTR raw = text->bstrVal;
  // raw borrows text's string without taking ownership. ref only stores the address of raw.
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_BSTR;
  ref.pbstrVal = &raw;
  // VariantClear frees only when the tag is exactly VT_BSTR, VT_DISPATCH or VT_UNKNOWN. The
  // by-reference tag falls through, so only the VARIANT is reset.
  EXPECT_EQ(VariantClear(&ref), S_OK);
  EXPECT_EQ(ref.vt, VT_EMPTY);
  EXPECT_EQ(Show(*text.get()), "BSTR:abc");

  // VariantCopyInd copies the value behind the reference.
  ref.vt = VT_BYREF | VT_BSTR;
  // The tag and pointer are written again because the clear above reset ref to empty.
  ref.pbstrVal = &raw;
  Variant deep;
  // VariantCopyInd reads *pbstrVal into a borrowed value, and VariantCopy then allocates a new
  // string. That is why the pointer differs from raw.
  ASSERT_EQ(VariantCopyInd(deep.get(), &ref), S_OK);
  EXPECT_EQ(deep->vt, VT_BSTR);
  EXPECT_NE(deep->bstrVal, raw);
  EXPECT_EQ(Show(*deep.get()), "BSTR:abc");

  // An unknown type is refused and left alone.
  VARIANT odd;
  VariantInit(&odd);
  odd.vt = 0x7F;
  // 0x7F is not in the list of known types, so the clear refuses before touching anything and the
  // tag survives.
  EXPECT_EQ(VariantClear(&odd), DISP_E_BADVARTYPE);
  EXPECT_EQ(odd.vt, 0x7F);
  Variant into;
  // VariantCopy checks the source type first, so into is neither cleared nor written.
  EXPECT_EQ(VariantCopy(into.get(), &odd), DISP_E_BADVARTYPE);
  // A VARIANT is held only by reference.
  odd.vt = VT_VARIANT;
  // A bare VT_VARIANT without VT_BYREF is an unknown type, so the clear is refused.
  EXPECT_EQ(VariantClear(&odd), DISP_E_BADVARTYPE);
}

}  // namespace
