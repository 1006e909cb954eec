// The requests of a session: create, invoke, release, handler, typelib.
#include <QJsonArray>
#include <QJsonDocument>
#include <limits>

#include "app/bridge/bridge_server.h"
#include "app/bridge/callback_object.h"
#include "app/bridge/variant_json.h"
#include "app/script/script_classes.h"
#include "app/script/type_library.h"
#include "velk/automation/error_info.h"

namespace tessmoor::bridge {

namespace {

QJsonObject Error(const QJsonValue& id, HRESULT hr, const QString& message) { return ErrorFrame(id, hr, message); }

QJsonObject Result(const QJsonValue& id, const QJsonValue& value) { return QJsonObject{{"id", id}, {"result", value}}; }

// Formats the code as eight uppercase hex digits; for example 0x1F becomes "the call failed
// (0x0000001F)".
QString HrText(HRESULT hr) {
  const QString digits = QStringLiteral("%1").arg(static_cast<uint32_t>(hr), 8, 16, QLatin1Char('0')).toUpper();
  return QStringLiteral("the call failed (0x%1)").arg(digits);
}

// JSON numbers arrive as doubles, so only whole values from 1 to UINT32_MAX are accepted; 0,
// negatives and 2.5 are rejected. The range test comes before the cast, which keeps the cast
// defined.
bool HandleOf(const QJsonValue& value, uint32_t& handle) {
  if (!value.isDouble()) return false;
  const double d = value.toDouble();
  if (d < 1 || d > std::numeric_limits<uint32_t>::max() || static_cast<double>(static_cast<uint32_t>(d)) != d) {
    return false;
  }
  handle = static_cast<uint32_t>(d);
  return true;
}

QString CheckText(HandleCheck check) {
  return check == HandleCheck::WrongKind ? QStringLiteral("handle of another kind") : QStringLiteral("unknown handle");
}

// The scripting interface an object answers, found among the classes'.
const velk::InterfaceSpec* InterfaceOf(IDispatch* object) {
  // Returns the first class in ScriptClasses order whose default interface the object answers to.
  // The reference QueryInterface adds is dropped at once, and nullptr means the interface is
  // unknown.
  for (const script::ScriptClass& cls : script::ScriptClasses()) {
    void* found = nullptr;
    if (SUCCEEDED(object->QueryInterface(cls.defaultInterface->iid, &found))) {
      static_cast<IUnknown*>(found)->Release();
      return cls.defaultInterface;
    }
  }
  return nullptr;
}

// Both dispid and kind must match, because a property's get and put share one dispid.
const velk::MemberSpec* MemberOf(const velk::InterfaceSpec* iface, DISPID dispid, velk::MemberKind kind) {
  if (iface == nullptr) return nullptr;
  for (const velk::MemberSpec& member : iface->members) {
    if (member.dispid == dispid && member.kind == kind) return &member;
  }
  return nullptr;
}

}  // namespace

// The HRESULT is sent as an unsigned number, so failure codes never appear as negative values.
QJsonObject ErrorFrame(const QJsonValue& id, HRESULT hr, const QString& message) {
  return QJsonObject{{"id", id},
                     {"error", QJsonObject{{"hr", static_cast<double>(static_cast<uint32_t>(hr))},
                                           {"message", message}}}};
}

QJsonObject Bridge::Serve(const std::shared_ptr<Session>& session, const QJsonObject& request) {
  const QJsonValue id = request.value("id");
  // Without a numeric id the request cannot be matched to an answer, so the error carries a null
  // id.
  if (!id.isDouble()) return Error(QJsonValue::Null, E_INVALIDARG, "a request has a number \"id\"");
  const QString op = request.value("op").toString();
  if (op == "create") return ServeCreate(*session, request);
  if (op == "invoke") return ServeInvoke(session, request);
  if (op == "release") return ServeRelease(*session, request);
  if (op == "handler") {
    // ServeHandler builds its answer without an id, so the id is added here.
    QJsonObject answer = ServeHandler(session);
    answer.insert("id", id);
    return answer;
  }
  if (op == "typelib") {
    return Result(id, QJsonDocument::fromJson(QByteArray::fromStdString(script::TessmoorTypeLibraryJson())).object());
  }
  return Error(id, E_INVALIDARG, "unknown request \"" + op + "\"");
}

HRESULT Bridge::RegisterObject(Session& session, IUnknown* object, QJsonValue& out, QString& message) {
  // A page that left during its call gets no new handles: nothing would release them.
  if (!sessions_.contains(session.id)) {
    message = "the page is gone";
    return RPC_E_DISCONNECTED;
  }
  // Only object handles count toward the limit; handler handles do not.
  if (handles_.CountOf(session.id, HandleKind::Object) >= options_.limits.maxObjectsPerSession) {
    message = "too many objects";
    return kTooManyObjects;
  }
  IDispatch* dispatch = nullptr;
  // Objects without IDispatch are kept as opaque handles, and the answer carries no interface name
  // for them.
  if (FAILED(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) {
    // Held for the page to hand back (a stream); it has no members to call.
    const uint32_t handle = handles_.AddOpaque(session.id, velk::ComPtr<IUnknown>::Retain(object));
    out = QJsonObject{{"object", static_cast<double>(handle)}};
    return S_OK;
  }
  const velk::ComPtr<IDispatch> held(dispatch);
  const velk::InterfaceSpec* iface = InterfaceOf(held.get());
  const uint32_t handle = handles_.Add(session.id, HandleKind::Object, held, iface);
  QJsonObject value{{"object", static_cast<double>(handle)}};
  // The interface name is included only when InterfaceOf found one.
  if (iface != nullptr) value.insert("interface", QString::fromUtf8(iface->name.data(), static_cast<qsizetype>(iface->name.size())));
  out = value;
  return S_OK;
}

QJsonObject Bridge::ServeCreate(Session& session, const QJsonObject& request) {
  const QJsonValue id = request.value("id");
  const QString progId = request.value("progId").toString();
  if (progId.isEmpty()) return Error(id, E_INVALIDARG, "create names a \"progId\"");
  // The limit is also checked before creation, so nothing is created when the session is already
  // full.
  if (handles_.CountOf(session.id, HandleKind::Object) >= options_.limits.maxObjectsPerSession) {
    return Error(id, kTooManyObjects, "too many objects");
  }
  velk::ComPtr<IDispatch> object;
  const std::string name = progId.toStdString();
  const HRESULT hr = options_.create ? options_.create(name, session.id, object) : E_FAIL;
  // A call that succeeds but yields no object is still reported as E_FAIL.
  if (FAILED(hr) || !object) return Error(id, FAILED(hr) ? hr : E_FAIL, "cannot create \"" + progId + "\"");
  QJsonValue value;
  QString message;
  const HRESULT registered = RegisterObject(session, object.get(), value, message);
  if (FAILED(registered)) return Error(id, registered, message);
  return Result(id, value);
}

QJsonObject Bridge::ServeRelease(Session& session, const QJsonObject& request) {
  const QJsonValue id = request.value("id");
  uint32_t handle = 0;
  if (!HandleOf(request.value("object"), handle)) return Error(id, E_HANDLE, "unknown handle");
  const HandleCheck check = handles_.Remove(session.id, handle);
  if (check != HandleCheck::Ok) return Error(id, E_HANDLE, CheckText(check));
  return Result(id, QJsonValue::Null);
}

// The callback holds only a weak pointer, so it does not keep a closed session alive.
QJsonObject Bridge::ServeHandler(const std::shared_ptr<Session>& session) {
  if (!sessions_.contains(session->id)) return Error(QJsonValue::Null, RPC_E_DISCONNECTED, "the page is gone");
  std::weak_ptr<Session> owner = session;
  // The handle is known only once the entry exists; the object reads it then.
  auto handle = std::make_shared<uint32_t>(0);
  velk::ComPtr<IDispatch> callback = MakeCallbackObject([this, owner, handle](std::span<const VARIANT> args) {
    return FireHandler(owner, *handle, args);
  });
  *handle = handles_.Add(session->id, HandleKind::Handler, callback, nullptr);
  return QJsonObject{{"result", QJsonObject{{"handler", static_cast<double>(*handle)}}}};
}

// Returns RPC_E_DISCONNECTED once the session has ended or the handler was released. Objects in
// the arguments are registered as handles of that session, and the first failed conversion aborts
// the event so nothing is sent.
HRESULT Bridge::FireHandler(const std::weak_ptr<Session>& owner, uint32_t handler, std::span<const VARIANT> args) {
  const std::shared_ptr<Session> session = owner.lock();
  if (!session || !sessions_.contains(session->id)) return RPC_E_DISCONNECTED;
  const HandleEntry* entry = nullptr;
  if (handles_.Find(session->id, handler, HandleKind::Handler, &entry) != HandleCheck::Ok) return RPC_E_DISCONNECTED;
  QJsonArray values;
  for (const VARIANT& arg : args) {
    QJsonValue value;
    QString message;
    const HRESULT hr = VariantToJson(
        arg, [&](IUnknown* object, QJsonValue& out, QString& why) { return RegisterObject(*session, object, out, why); },
        value, message);
    if (FAILED(hr)) return hr;
    values.append(value);
  }
  Send(*session, QJsonObject{{"event", static_cast<double>(handler)}, {"args", values}});
  return S_OK;
}

QJsonObject Bridge::ServeInvoke(const std::shared_ptr<Session>& session, const QJsonObject& request) {
  const QJsonValue id = request.value("id");
  uint32_t handle = 0;
  if (!HandleOf(request.value("object"), handle)) return Error(id, E_HANDLE, "unknown handle");
  const HandleEntry* entry = nullptr;
  const HandleCheck check = handles_.Find(session->id, handle, HandleKind::Object, &entry);
  if (check != HandleCheck::Ok) return Error(id, E_HANDLE, CheckText(check));
  // Opaque entries carry no dispatch object.
  if (!entry->object) return Error(id, DISP_E_MEMBERNOTFOUND, "an object pages cannot call");
  // Held for the call: a release of the handle meanwhile does not free it.
  velk::ComPtr<IDispatch> object = entry->object;
  const velk::InterfaceSpec* iface = entry->iface;

  const QString kindText = request.value("kind").toString();
  WORD flags = 0;
  velk::MemberKind kind;
  if (kindText == "method") {
    flags = DISPATCH_METHOD;
    kind = velk::MemberKind::Method;
  } else if (kindText == "get") {
    flags = DISPATCH_PROPERTYGET;
    kind = velk::MemberKind::PropertyGet;
  } else if (kindText == "put") {
    flags = DISPATCH_PROPERTYPUT;
    kind = velk::MemberKind::PropertyPut;
  } else {
    return Error(id, E_INVALIDARG, "\"kind\" is \"method\", \"get\" or \"put\"");
  }
  const QJsonValue dispidValue = request.value("dispid");
  if (!dispidValue.isDouble()) return Error(id, E_INVALIDARG, "invoke names a \"dispid\"");
  // A number that is not a whole int gives DISPID_UNKNOWN.
  const DISPID dispid = static_cast<DISPID>(dispidValue.toInt(DISPID_UNKNOWN));
  const QJsonArray pageArgs = request.value("args").toArray();

  // Resolves handles the page passes as arguments, looking only within this session and only at
  // the kind asked for. Dispatch objects are retained as IUnknown; opaque entries are returned as
  // stored.
  const ObjectResolver resolve = [&](HandleKind wanted, uint32_t h, velk::ComPtr<IUnknown>& out, QString& message) {
    const HandleEntry* found = nullptr;
    const HandleCheck c = handles_.Find(session->id, h, wanted, &found);
    if (c != HandleCheck::Ok) {
      message = CheckText(c);
      return E_HANDLE;
    }
    out = found->object ? velk::ComPtr<IUnknown>::Retain(found->object.get()) : found->opaque;
    return S_OK;
  };

  // The arguments in parameter order: the page's inputs, and a slot for
  // each out parameter the member has.
  const velk::MemberSpec* member = MemberOf(iface, dispid, kind);
  std::vector<velk::Variant> args;
  std::vector<velk::Variant> outSlots;
  std::vector<size_t> outAt;
  qsizetype next = 0;
  // Once the page's inputs run out, each further input is marked VT_ERROR with
  // DISP_E_PARAMNOTFOUND, the marker IDispatch takes for an omitted argument.
  auto takeInput = [&](velk::Variant& into, QString& message) -> HRESULT {
    if (next >= pageArgs.size()) {
      into.put()->vt = VT_ERROR;
      into->scode = DISP_E_PARAMNOTFOUND;
      return S_OK;
    }
    return JsonToVariant(pageArgs.at(next++), resolve, into, message);
  };
  QString message;
  if (member != nullptr) {
    const size_t visible = velk::VisibleParamCount(*member);
    // Reserving up front means emplace_back never reallocates, so the byref pointers into outSlots
    // stay valid until the call.
    outSlots.reserve(visible);
    for (size_t i = 0; i < visible; ++i) {
      const velk::ParamSpec& param = member->params()[i];
      velk::Variant arg;
      if (param.direction == velk::ParamDirection::Out) {
        outSlots.emplace_back();
        VARIANT* slot = arg.put();
        slot->vt = VT_BYREF | VT_VARIANT;
        slot->pvarVal = outSlots.back().get();
        outAt.push_back(i);
      } else {
        const HRESULT hr = takeInput(arg, message);
        if (FAILED(hr)) return Error(id, hr, message);
      }
      args.push_back(std::move(arg));
    }
    // Inputs left out at the end stay out, so their defaults apply.
    while (!args.empty() && args.back()->vt == VT_ERROR) args.pop_back();
  }
  // Arguments beyond the parameters go along, and Invoke counts them.
  while (next < pageArgs.size()) {
    velk::Variant arg;
    const HRESULT hr = takeInput(arg, message);
    if (FAILED(hr)) return Error(id, hr, message);
    args.push_back(std::move(arg));
  }

  std::vector<VARIANT> reversed;
  reversed.reserve(args.size());
  // IDispatch expects arguments last to first, so [a, b, c] is passed as [c, b, a]. The copies are
  // shallow, and args still owns the values.
  for (size_t i = args.size(); i > 0; --i) reversed.push_back(*args[i - 1].get());
  // A property put must name its single argument DISPID_PROPERTYPUT.
  DISPID putName = DISPID_PROPERTYPUT;
  DISPPARAMS params{reversed.data(), flags == DISPATCH_PROPERTYPUT ? &putName : nullptr,
                    static_cast<UINT>(reversed.size()), flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
  velk::Variant result;
  EXCEPINFO excep{};
  UINT argErr = 0;
  HRESULT hr = object->Invoke(dispid, IID_NULL, 0, flags, &params, result.put(), &excep, &argErr);
  QString description;
  if (excep.bstrDescription != nullptr) {
    // The description is copied before ClearExcepInfo frees the exception strings.
    description = QString::fromUtf16(excep.bstrDescription, static_cast<qsizetype>(SysStringLen(excep.bstrDescription)));
  }
  // A DISP_E_EXCEPTION is replaced by the exception's own code, or by E_FAIL when that code is 0.
  if (hr == DISP_E_EXCEPTION) hr = excep.scode != 0 ? excep.scode : E_FAIL;
  velk::ClearExcepInfo(&excep);
  if (FAILED(hr)) return Error(id, hr, description.isEmpty() ? HrText(hr) : description);

  // Objects in the result or the out values become handles of this session.
  const ObjectRegistrar registrar = [&](IUnknown* o, QJsonValue& out, QString& why) {
    return RegisterObject(*session, o, out, why);
  };
  QJsonValue value;
  hr = VariantToJson(*result.get(), registrar, value, message);
  if (FAILED(hr)) return Error(id, hr, message);
  QJsonObject answer = Result(id, value);
  if (!outAt.empty()) {
    QJsonArray outs;
    // The out values are listed in parameter order, one for each out parameter of the member.
    for (velk::Variant& slot : outSlots) {
      QJsonValue out;
      hr = VariantToJson(*slot.get(), registrar, out, message);
      if (FAILED(hr)) return Error(id, hr, message);
      outs.append(out);
    }
    answer.insert("out", outs);
  }
  return answer;
}

}  // namespace tessmoor::bridge
