// VARIANT <-> JSON for the bridge's frames.
#include "app/bridge/variant_json.h"

#include <QJsonObject>
#include <cmath>
#include <limits>

namespace tessmoor::bridge {

namespace {

// Returned both for an object argument of the wrong shape and for a JSON type the objects do not
// take.
constexpr HRESULT kTypeMismatch = DISP_E_TYPEMISMATCH;

// Only a whole JSON number from 1 to 2^32-1 passes, so 0, -1, 2.5, a string or 4294967296 all
// return false and leave handle unchanged.
bool HandleValue(const QJsonValue& value, uint32_t& handle) {
  if (!value.isDouble()) return false;
  const double d = value.toDouble();
  if (d < 1 || d > std::numeric_limits<uint32_t>::max() || std::floor(d) != d) return false;
  handle = static_cast<uint32_t>(d);
  return true;
}

}  // namespace

HRESULT JsonToVariant(const QJsonValue& value, const ObjectResolver& resolve, velk::Variant& out, QString& message) {
  switch (value.type()) {
    case QJsonValue::Null:
      out = velk::Variant::Null();
      return S_OK;
    case QJsonValue::Bool:
      out = velk::Variant::Bool(value.toBool());
      return S_OK;
    // The Int32 test comes first, so the ranges decide the type: 5 becomes VT_I4 and 3000000000
    // becomes VT_UI4. 2.5, -3000000000 and 5e10 become VT_R8, and so does NaN, because floor(NaN)
    // never equals NaN.
    case QJsonValue::Double: {
      const double d = value.toDouble();
      if (std::floor(d) == d && d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max()) {
        out = velk::Variant::Int32(static_cast<LONG>(d));
      } else if (std::floor(d) == d && d > 0 && d <= std::numeric_limits<uint32_t>::max()) {
        out = velk::Variant::UInt32(static_cast<ULONG>(d));
      } else {
        VARIANT* v = out.put();
        v->vt = VT_R8;
        v->dblVal = d;
      }
      return S_OK;
    }
    case QJsonValue::String: {
      const QString text = value.toString();
      // The BSTR is built from the QString's UTF-16 units and their count, not from a terminator,
      // so embedded NULs are kept.
      out = velk::Variant::String(
          velk::Bstr::FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                                    static_cast<size_t>(text.size()))));
      return S_OK;
    }
    case QJsonValue::Object: {
      const QJsonObject object = value.toObject();
      HandleKind kind;
      QJsonValue handleValue;
      // The object must have exactly one key, so {"object": 1, "x": 2} is refused as a type
      // mismatch.
      if (object.size() == 1 && object.contains("object")) {
        kind = HandleKind::Object;
        handleValue = object.value("object");
      } else if (object.size() == 1 && object.contains("handler")) {
        kind = HandleKind::Handler;
        handleValue = object.value("handler");
      } else {
        message = "an object argument is {\"object\": handle} or {\"handler\": handle}";
        return kTypeMismatch;
      }
      uint32_t handle = 0;
      // Only the handle's form is checked here; the resolver looks it up, and any failure it
      // reports is returned with its own message.
      if (!HandleValue(handleValue, handle)) {
        message = "unknown handle";
        return E_HANDLE;
      }
      velk::ComPtr<IUnknown> target;
      const HRESULT hr = resolve(kind, handle, target, message);
      if (FAILED(hr)) return hr;
      IDispatch* dispatch = nullptr;
      // An object that answers IDispatch goes to the callee as VT_DISPATCH; any other, such as a
      // stream, goes as VT_UNKNOWN.
      if (SUCCEEDED(target->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) {
        const velk::ComPtr<IDispatch> held(dispatch);
        out = velk::Variant::Object(held.get());
      } else {
        out = velk::Variant::Unknown(target.get());
      }
      return S_OK;
    }
    default:
      message = "an argument of a type the objects do not take";
      return kTypeMismatch;
  }
}

HRESULT VariantToJson(const VARIANT& value, const ObjectRegistrar& registrar, QJsonValue& out, QString& message) {
  // A null reference becomes null, and a referenced VARIANT is read in place. Any other
  // by-reference value is copied out by VariantCopyInd, and that copy is converted.
  if ((value.vt & VT_BYREF) != 0) {
    if (value.byref == nullptr) {
      out = QJsonValue::Null;
      return S_OK;
    }
    if (value.vt == (VT_BYREF | VT_VARIANT)) return VariantToJson(*value.pvarVal, registrar, out, message);
    velk::Variant copy;
    const HRESULT hr = VariantCopyInd(copy.put(), &value);
    if (FAILED(hr)) return hr;
    return VariantToJson(*copy.get(), registrar, out, message);
  }
  // The switch matches vt exactly, so any array and any type not listed, such as VT_R4 or VT_I8,
  // ends in DISP_E_BADVARTYPE.
  switch (value.vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_ERROR:
      out = QJsonValue::Null;
      return S_OK;
    // Every integer kind becomes a JSON double, which holds any 32-bit value exactly.
    case VT_I2:
      out = static_cast<double>(value.iVal);
      return S_OK;
    case VT_I4:
      out = static_cast<double>(value.lVal);
      return S_OK;
    case VT_INT:
      out = static_cast<double>(value.intVal);
      return S_OK;
    case VT_UI4:
      out = static_cast<double>(value.ulVal);
      return S_OK;
    case VT_R8:
      out = value.dblVal;
      return S_OK;
    case VT_BOOL:
      // Any value other than VARIANT_FALSE reads as true.
      out = value.boolVal != VARIANT_FALSE;
      return S_OK;
    case VT_BSTR:
      if (value.bstrVal == nullptr) {
        out = QJsonValue::Null;
      } else {
        out = QString::fromUtf16(value.bstrVal, static_cast<qsizetype>(SysStringLen(value.bstrVal)));
      }
      return S_OK;
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      IUnknown* unknown = value.vt == VT_DISPATCH ? static_cast<IUnknown*>(value.pdispVal) : value.punkVal;
      if (unknown == nullptr) {
        out = QJsonValue::Null;
        return S_OK;
      }
      // The registrar decides the page's JSON value for the object, or the failure.
      return registrar(unknown, out, message);
    }
    default:
      message = "a value of a type pages do not take";
      return DISP_E_BADVARTYPE;
  }
}

}  // namespace tessmoor::bridge
