/* Conversions between VARIANT types, as script arguments need them. The
 * source is read through a reference first. By source:
 *
 *   EMPTY     to numbers 0, to BOOL false, to BSTR "" (not null), to objects a null object
 *   NULL      to objects a null object; to nothing else
 *   integers  to integers range-checked, to R8 exactly, to BOOL nonzero = true, to BSTR decimal text
 *   BOOL      as the integer -1 (true) or 0; to BSTR "True" or "False"
 *   R8        to integers rounded half to even and range-checked, to BOOL nonzero = true, to BSTR the
 *             shortest text that reads back the same
 *   BSTR      to numbers the text as a decimal number (blanks around allowed) and then as R8; to BOOL
 *             "true"/"false" in any case or a number; a null BSTR stays null as BSTR
 *   DISPATCH  to DISPATCH and UNKNOWN the same object; to nothing else
 *   UNKNOWN   to DISPATCH its IDispatch (mismatch without one), to UNKNOWN the same object
 *   ERROR     to ERROR only
 *
 * A value outside the target's range is DISP_E_OVERFLOW; no conversion is
 * DISP_E_TYPEMISMATCH. Objects are not asked for a default value, and an
 * empty or null argument given for an object parameter arrives as a null
 * object, which the method reports as it reports any missing object. */
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "velk/automation/dispatch.h"

namespace {

enum class Kind { Empty, Null, Integer, Real, Text, Object, Error };

// The source value, borrowed.
struct Source {
  Kind kind = Kind::Empty;
  int64_t integer = 0;
  double real = 0;
  bool isBool = false;
  BSTR text = nullptr;
  IUnknown* object = nullptr;
  bool isDispatch = false;
  SCODE scode = 0;
};

HRESULT ReadSource(const VARIANT& v, Source& s) {
  VARIANT value = v;
  if ((v.vt & VT_BYREF) != 0) {
    if (v.byref == nullptr) return E_INVALIDARG;
    const VARTYPE base = v.vt & VT_TYPEMASK;
    if (base == VT_VARIANT) {
      if ((v.pvarVal->vt & VT_BYREF) != 0) return DISP_E_TYPEMISMATCH;
      value = *v.pvarVal;
    } else {
      value.vt = base;
      switch (base) {
        case VT_I2:
          value.iVal = *v.piVal;
          break;
        case VT_I4:
          value.lVal = *v.plVal;
          break;
        case VT_R8:
          value.dblVal = *v.pdblVal;
          break;
        case VT_BSTR:
          value.bstrVal = *v.pbstrVal;
          break;
        case VT_DISPATCH:
          value.pdispVal = *v.ppdispVal;
          break;
        case VT_ERROR:
          value.scode = *v.pscode;
          break;
        case VT_BOOL:
          value.boolVal = *v.pboolVal;
          break;
        case VT_UNKNOWN:
          value.punkVal = *v.ppunkVal;
          break;
        case VT_UI4:
          value.ulVal = *v.pulVal;
          break;
        case VT_INT:
          value.intVal = *v.pintVal;
          break;
        default:
          return DISP_E_BADVARTYPE;
      }
    }
  }
  switch (value.vt) {
    case VT_EMPTY:
      s.kind = Kind::Empty;
      break;
    case VT_NULL:
      s.kind = Kind::Null;
      break;
    case VT_I2:
      s.kind = Kind::Integer, s.integer = value.iVal;
      break;
    case VT_I4:
      s.kind = Kind::Integer, s.integer = value.lVal;
      break;
    case VT_INT:
      s.kind = Kind::Integer, s.integer = value.intVal;
      break;
    case VT_UI4:
      s.kind = Kind::Integer, s.integer = value.ulVal;
      break;
    case VT_BOOL:
      s.kind = Kind::Integer, s.integer = value.boolVal != 0 ? -1 : 0, s.isBool = true;
      break;
    case VT_R8:
      s.kind = Kind::Real, s.real = value.dblVal;
      break;
    case VT_BSTR:
      s.kind = Kind::Text, s.text = value.bstrVal;
      break;
    case VT_DISPATCH:
      s.kind = Kind::Object, s.object = value.pdispVal, s.isDispatch = true;
      break;
    case VT_UNKNOWN:
      s.kind = Kind::Object, s.object = value.punkVal;
      break;
    case VT_ERROR:
      s.kind = Kind::Error, s.scode = value.scode;
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  return S_OK;
}

// ASCII text of a BSTR, blanks around it removed; nothing for other text.
bool AsciiText(BSTR text, std::string& out) {
  out.clear();
  for (UINT i = 0, n = SysStringLen(text); i < n; ++i) {
    if (text[i] > 0x7F) return false;
    out.push_back(static_cast<char>(text[i]));
  }
  const auto first = out.find_first_not_of(" \t");
  if (first == std::string::npos) {
    out.clear();
    return true;
  }
  out = out.substr(first, out.find_last_not_of(" \t") - first + 1);
  return true;
}

// A number written as text: decimal, with an optional sign, fraction and
// exponent.
HRESULT ParseNumber(BSTR text, double& out) {
  std::string ascii;
  if (!AsciiText(text, ascii) || ascii.empty()) return DISP_E_TYPEMISMATCH;
  const char* begin = ascii.data();
  const char* end = begin + ascii.size();
  if (*begin == '+') ++begin;
  const auto [ptr, ec] = std::from_chars(begin, end, out, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
  if (ec != std::errc() || ptr != end || std::isnan(out) || std::isinf(out)) return DISP_E_TYPEMISMATCH;
  return S_OK;
}

HRESULT ToInteger(const Source& s, int64_t min, int64_t max, int64_t& out) {
  double real = 0;
  switch (s.kind) {
    case Kind::Empty:
      out = 0;
      return S_OK;
    case Kind::Integer:
      if (s.integer < min || s.integer > max) return DISP_E_OVERFLOW;
      out = s.integer;
      return S_OK;
    case Kind::Real:
      real = s.real;
      break;
    case Kind::Text:
      if (const HRESULT hr = ParseNumber(s.text, real); FAILED(hr)) return hr;
      break;
    default:
      return DISP_E_TYPEMISMATCH;
  }
  if (std::isnan(real)) return DISP_E_OVERFLOW;
  const double rounded = std::nearbyint(real);  // the default mode rounds half to even
  if (rounded < static_cast<double>(min) || rounded > static_cast<double>(max)) return DISP_E_OVERFLOW;
  out = static_cast<int64_t>(rounded);
  return S_OK;
}

HRESULT ToReal(const Source& s, double& out) {
  switch (s.kind) {
    case Kind::Empty:
      out = 0;
      return S_OK;
    case Kind::Integer:
      out = static_cast<double>(s.integer);
      return S_OK;
    case Kind::Real:
      out = s.real;
      return S_OK;
    case Kind::Text:
      return ParseNumber(s.text, out);
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

HRESULT ToBool(const Source& s, bool& out) {
  switch (s.kind) {
    case Kind::Empty:
      out = false;
      return S_OK;
    case Kind::Integer:
      out = s.integer != 0;
      return S_OK;
    case Kind::Real:
      out = s.real != 0;
      return S_OK;
    case Kind::Text: {
      std::string ascii;
      if (!AsciiText(s.text, ascii)) return DISP_E_TYPEMISMATCH;
      for (char& c : ascii) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      if (ascii == "true") return out = true, S_OK;
      if (ascii == "false") return out = false, S_OK;
      double real = 0;
      if (const HRESULT hr = ParseNumber(s.text, real); FAILED(hr)) return hr;
      out = real != 0;
      return S_OK;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

HRESULT ToText(const Source& s, BSTR& out) {
  std::string text;
  switch (s.kind) {
    case Kind::Empty:
      break;
    case Kind::Integer:
      text = s.isBool ? (s.integer != 0 ? "True" : "False") : std::to_string(s.integer);
      break;
    case Kind::Real: {
      char buffer[64];
      const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, s.real);
      if (ec != std::errc()) return DISP_E_TYPEMISMATCH;
      text.assign(buffer, ptr);
      break;
    }
    case Kind::Text:
      // A null string stays null: text without characters either way.
      out = s.text == nullptr ? nullptr : SysAllocStringLen(s.text, SysStringLen(s.text));
      return s.text != nullptr && out == nullptr ? E_OUTOFMEMORY : S_OK;
    default:
      return DISP_E_TYPEMISMATCH;
  }
  out = velk::Bstr::FromUtf8(text).release();
  return out == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT ToObject(const Source& s, bool wantDispatch, IUnknown*& out) {
  switch (s.kind) {
    case Kind::Empty:
    case Kind::Null:
      out = nullptr;
      return S_OK;
    case Kind::Object:
      if (s.object == nullptr) {
        out = nullptr;
        return S_OK;
      }
      if (wantDispatch && !s.isDispatch) {
        void* p = nullptr;
        if (FAILED(s.object->QueryInterface(IID_IDispatch, &p)) || p == nullptr) return DISP_E_TYPEMISMATCH;
        out = static_cast<IDispatch*>(p);
        return S_OK;
      }
      s.object->AddRef();
      out = s.object;
      return S_OK;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

}  // namespace

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, WORD /*wFlags*/, VARTYPE vt) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  Source s;
  if (const HRESULT hr = ReadSource(*src, s); FAILED(hr)) return hr;
  VARIANT result;
  VariantInit(&result);
  result.vt = vt;
  HRESULT hr = S_OK;
  int64_t integer = 0;
  switch (vt) {
    case VT_I2:
      hr = ToInteger(s, std::numeric_limits<SHORT>::min(), std::numeric_limits<SHORT>::max(), integer);
      result.iVal = static_cast<SHORT>(integer);
      break;
    case VT_I4:
    case VT_INT:
      hr = ToInteger(s, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max(), integer);
      result.lVal = static_cast<LONG>(integer);
      break;
    case VT_UI4:
      hr = ToInteger(s, 0, std::numeric_limits<ULONG>::max(), integer);
      result.ulVal = static_cast<ULONG>(integer);
      break;
    case VT_R8:
      hr = ToReal(s, result.dblVal);
      break;
    case VT_BOOL: {
      bool b = false;
      hr = ToBool(s, b);
      result.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    }
    case VT_BSTR:
      hr = ToText(s, result.bstrVal);
      break;
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      IUnknown* object = nullptr;
      hr = ToObject(s, vt == VT_DISPATCH, object);
      if (vt == VT_DISPATCH) {
        // ToObject handed an IDispatch pointer (or null) for this target.
        result.pdispVal = static_cast<IDispatch*>(object);
      } else {
        result.punkVal = object;
      }
      break;
    }
    case VT_EMPTY:
    case VT_NULL:
    case VT_ERROR:
      if ((s.kind == Kind::Empty && vt == VT_EMPTY) || (s.kind == Kind::Null && vt == VT_NULL)) break;
      if (s.kind == Kind::Error && vt == VT_ERROR) {
        result.scode = s.scode;
        break;
      }
      hr = DISP_E_TYPEMISMATCH;
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  if (FAILED(hr)) return hr;
  // The old value of dest (which may be src) goes only after the new one is
  // made from it.
  VariantClear(dest);
  *dest = result;
  return S_OK;
}
