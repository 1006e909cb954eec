/* An interface as one table of members in slot order: each member's DISPID,
 * kind, name and parameters (type, name, direction, optional default). The
 * table drives name look-up, Invoke (table_dispatch.h) and the type library
 * (type_library.h), so the three always agree.
 *
 * Parameter types are VARIANT types: VT_UI4, VT_INT, VT_BOOL (VARIANT_BOOL),
 * VT_BSTR, VT_VARIANT, VT_DISPATCH (an interface pointer of a dual
 * interface, named by iface) and VT_UNKNOWN (any other interface pointer,
 * such as IStream). An out parameter is a pointer to its type; the retval
 * parameter, at most one and the last, is the script-visible result. */
#ifndef VELK_AUTOMATION_MEMBER_TABLE_H
#define VELK_AUTOMATION_MEMBER_TABLE_H

#include <array>
#include <initializer_list>
#include <span>
#include <string_view>

#include "velk/automation/dispatch.h"

namespace velk {

enum class MemberKind : uint8_t { Method, PropertyGet, PropertyPut };
enum class ParamDirection : uint8_t { In, Out, Retval };

struct ParamSpec {
  VARTYPE type = VT_EMPTY;
  std::string_view name;   // may be empty: an unnamed parameter
  std::string_view iface;  // for VT_DISPATCH/VT_UNKNOWN: the interface's name
  ParamDirection direction = ParamDirection::In;
  bool optional = false;
  // The default of an optional parameter: a number for VT_UI4/VT_INT, 0 =
  // false for VT_BOOL; an optional VT_BSTR defaults to the empty string.
  int32_t defaultValue = 0;
};

inline constexpr size_t kMaxParams = 8;

struct MemberSpec {
  constexpr MemberSpec(DISPID id, MemberKind k, std::string_view n, std::initializer_list<ParamSpec> ps = {})
      : dispid(id), kind(k), name(n), paramCount(static_cast<uint8_t>(ps.size())) {
    if (ps.size() > kMaxParams) throw "too many parameters";
    size_t i = 0;
    for (const ParamSpec& p : ps) params_[i++] = p;
  }
  std::span<const ParamSpec> params() const { return {params_.data(), paramCount}; }

  DISPID dispid;
  MemberKind kind;
  std::string_view name;
  uint8_t paramCount;

 private:
  std::array<ParamSpec, kMaxParams> params_{};
};

struct InterfaceSpec {
  std::string_view name;
  IID iid;
  std::span<const MemberSpec> members;  // in slot order, after IDispatch's
};

// Parameter makers for tables.
constexpr ParamSpec In(VARTYPE type, std::string_view name) { return {type, name, {}, ParamDirection::In}; }
constexpr ParamSpec InOptional(VARTYPE type, std::string_view name, int32_t defaultValue = 0) {
  return {type, name, {}, ParamDirection::In, true, defaultValue};
}
constexpr ParamSpec InObject(std::string_view iface, std::string_view name, VARTYPE type = VT_DISPATCH) {
  return {type, name, iface, ParamDirection::In};
}
constexpr ParamSpec Out(VARTYPE type, std::string_view name) { return {type, name, {}, ParamDirection::Out}; }
constexpr ParamSpec Retval(VARTYPE type, std::string_view name) {
  return {type, name, {}, ParamDirection::Retval};
}
constexpr ParamSpec RetvalObject(std::string_view iface, std::string_view name, VARTYPE type = VT_UNKNOWN) {
  return {type, name, iface, ParamDirection::Retval};
}

// ASCII letters compared without regard to case, as name look-up does.
bool NamesEqual(std::u16string_view a, std::string_view b);

// The first member of that name (any kind), or null.
const MemberSpec* FindMember(const InterfaceSpec& table, std::u16string_view name);

/* GetIDsOfNames over a table: names[0] is a member, further names are its
 * parameters, whose ids are their positions (0 = first). Unknown names get
 * DISPID_UNKNOWN and the call DISP_E_UNKNOWNNAME. */
HRESULT IdsOfNames(const InterfaceSpec& table, std::span<const LPOLESTR> names, DISPID* ids);

// The number of parameters a script passes (all but the retval).
size_t VisibleParamCount(const MemberSpec& member);

}  // namespace velk

#endif
