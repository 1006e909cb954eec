/* VARIANT and JSON, both ways, as the bridge's frames carry values:
 * numbers (a whole number in the 32-bit signed range as VT_I4, above it up
 * to 2^32-1 as VT_UI4, any other as VT_R8), strings (BSTR), booleans,
 * null (VT_NULL; VT_EMPTY, VT_ERROR and a null string or object answer
 * null) and objects as {"object": handle} (a scripting object, or an
 * object without IDispatch, such as a stream, that pages hold and hand back)
 * or {"handler": handle} (a page's event handler). The object model holds no
 * byte arrays, so none are mapped. */
#ifndef TESSMOOR_APP_BRIDGE_VARIANT_JSON_H
#define TESSMOOR_APP_BRIDGE_VARIANT_JSON_H

#include <QJsonValue>
#include <QString>
#include <functional>

#include "app/bridge/handle_table.h"
#include "velk/automation/variant.h"
#include "velk/com_ptr.h"

namespace tessmoor::bridge {

// The object a page's handle names, or the failure to answer.
using ObjectResolver = std::function<HRESULT(HandleKind kind, uint32_t handle, velk::ComPtr<IUnknown>& out,
                                             QString& message)>;
// A handle for an object the call hands to the page, as its JSON value.
using ObjectRegistrar = std::function<HRESULT(IUnknown* object, QJsonValue& out, QString& message)>;

HRESULT JsonToVariant(const QJsonValue& value, const ObjectResolver& resolve, velk::Variant& out, QString& message);
HRESULT VariantToJson(const VARIANT& value, const ObjectRegistrar& registrar, QJsonValue& out, QString& message);

}  // namespace tessmoor::bridge

#endif
