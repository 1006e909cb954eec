// The JSON form of a type library.
#include <cstdio>

#include "velk/automation/guid_text.h"
#include "velk/automation/type_library.h"

namespace velk {

namespace {

void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void AppendField(std::string& out, std::string_view name, std::string_view text) {
  AppendString(out, name);
  out.push_back(':');
  AppendString(out, text);
}

void AppendNumber(std::string& out, std::string_view name, long long value) {
  AppendString(out, name);
  out.push_back(':');
  out += std::to_string(value);
}

// The return after the switch covers values outside the listed enumerators; they are written as
// "method".
std::string_view KindName(MemberKind kind) {
  switch (kind) {
    case MemberKind::Method:
      return "method";
    case MemberKind::PropertyGet:
      return "propget";
    case MemberKind::PropertyPut:
      return "propput";
  }
  return "method";
}

std::string_view DirectionName(ParamDirection direction) {
  switch (direction) {
    case ParamDirection::In:
      return "in";
    case ParamDirection::Out:
      return "out";
    case ParamDirection::Retval:
      return "retval";
  }
  return "in";
}

// Each parameter is written with its name, its type name, its numeric vt and its direction. An
// optional parameter also gets a default: a BSTR default is always written as "" whatever
// defaultValue holds, a BOOL default as a JSON true or false, and anything else as the integer.
void AppendParam(std::string& out, const ParamSpec& p) {
  out += '{';
  AppendField(out, "name", p.name);
  out += ',';
  AppendField(out, "type", ParamTypeName(p));
  out += ',';
  AppendNumber(out, "vt", p.type);
  out += ',';
  AppendField(out, "direction", DirectionName(p.direction));
  if (p.optional) {
    out += ",\"optional\":true,\"default\":";
    if (p.type == VT_BSTR) {
      out += "\"\"";
    } else if (p.type == VT_BOOL) {
      out += p.defaultValue != 0 ? "true" : "false";
    } else {
      out += std::to_string(p.defaultValue);
    }
  }
  out += '}';
}

void AppendInterface(std::string& out, const InterfaceSpec& itf) {
  out += '{';
  AppendField(out, "name", itf.name);
  out += ',';
  AppendField(out, "iid", GuidText(itf.iid));
  // Every interface is written with "dual":true; nothing in the spec is read for it.
  out += ",\"dual\":true,\"members\":[";
  // The flag puts a comma before every member except the first, so no trailing comma is written.
  bool firstMember = true;
  for (const MemberSpec& m : itf.members) {
    if (!firstMember) out += ',';
    firstMember = false;
    out += '{';
    AppendNumber(out, "dispid", m.dispid);
    out += ',';
    AppendField(out, "kind", KindName(m.kind));
    out += ',';
    AppendField(out, "name", m.name);
    out += ",\"params\":[";
    bool firstParam = true;
    for (const ParamSpec& p : m.params()) {
      if (!firstParam) out += ',';
      firstParam = false;
      AppendParam(out, p);
    }
    out += "]}";
  }
  out += "]}";
}

}  // namespace

// An interface name, when set, wins over the vt, so a parameter typed as an interface shows that
// name. Any vt not listed gives "?".
std::string_view ParamTypeName(const ParamSpec& param) {
  if (!param.iface.empty()) return param.iface;
  switch (param.type) {
    case VT_UI4:
      return "UI4";
    case VT_INT:
      return "INT";
    case VT_I4:
      return "I4";
    case VT_BOOL:
      return "VARIANT_BOOL";
    case VT_BSTR:
      return "BSTR";
    case VT_VARIANT:
      return "VARIANT";
    case VT_DISPATCH:
      return "IDispatch";
    case VT_UNKNOWN:
      return "IUnknown";
    default:
      return "?";
  }
}

// The result is a single-line JSON object with no whitespace. version is a string built from both
// numbers, so major 1 and minor 0 give "1.0". lcid is written as a number.
std::string TypeLibraryJson(const TypeLibrarySpec& library) {
  std::string out = "{";
  AppendField(out, "name", library.name);
  out += ',';
  AppendField(out, "libid", GuidText(library.libid));
  out += ',';
  AppendField(out, "version",
              std::to_string(library.majorVersion) + "." + std::to_string(library.minorVersion));
  out += ',';
  AppendNumber(out, "lcid", library.lcid);
  out += ',';
  AppendField(out, "helpString", library.helpString);
  out += ",\"interfaces\":[";
  for (size_t i = 0; i < library.interfaces.size(); ++i) {
    if (i > 0) out += ',';
    // interfaces holds pointers, and each one is written in list order.
    AppendInterface(out, *library.interfaces[i]);
  }
  out += "],\"coclasses\":[";
  for (size_t i = 0; i < library.coclasses.size(); ++i) {
    const CoclassSpec& c = library.coclasses[i];
    if (i > 0) out += ',';
    out += '{';
    AppendField(out, "name", c.name);
    out += ',';
    AppendField(out, "clsid", GuidText(c.clsid));
    out += ',';
    AppendField(out, "description", c.description);
    out += ',';
    AppendField(out, "progId", c.progId);
    out += ',';
    AppendField(out, "versionIndependentProgId", c.versionIndependentProgId);
    out += ',';
    // A coclass without a default interface gets an empty string, not a JSON null.
    AppendField(out, "defaultInterface", c.defaultInterface != nullptr ? c.defaultInterface->name : "");
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace velk
