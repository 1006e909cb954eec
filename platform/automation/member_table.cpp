// Name look-up in member tables.
#include "velk/automation/member_table.h"

namespace velk {

namespace {

// Only ASCII A to Z are folded; other letters compare case-sensitively.
char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

}  // namespace

// Compares code unit i of a with byte i of b after folding, so the sizes being compared count
// units against bytes.
bool NamesEqual(std::u16string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

const MemberSpec* FindMember(const InterfaceSpec& table, std::u16string_view name) {
  // The first match in table order wins.
  for (const MemberSpec& m : table.members) {
    if (NamesEqual(name, m.name)) return &m;
  }
  return nullptr;
}

HRESULT IdsOfNames(const InterfaceSpec& table, std::span<const LPOLESTR> names, DISPID* ids) {
  if (ids == nullptr || names.empty()) return E_INVALIDARG;
  // Every slot starts as DISPID_UNKNOWN so that unresolved names stay marked on each return path.
  for (size_t i = 0; i < names.size(); ++i) ids[i] = DISPID_UNKNOWN;
  if (names[0] == nullptr) return E_INVALIDARG;
  const MemberSpec* member = FindMember(table, names[0]);
  if (member == nullptr) return DISP_E_UNKNOWNNAME;
  ids[0] = member->dispid;
  HRESULT hr = S_OK;
  for (size_t i = 1; i < names.size(); ++i) {
    const auto params = member->params();
    for (size_t p = 0; names[i] != nullptr && p < params.size(); ++p) {
      if (!params[p].name.empty() && NamesEqual(names[i], params[p].name)) {
        // A parameter name's id is its position in the member's list, e.g. the second parameter
        // gets 1; unnamed parameters never match.
        ids[i] = static_cast<DISPID>(p);
        break;
      }
    }
    // An unknown parameter name fails the call, but the remaining names are still resolved.
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

size_t VisibleParamCount(const MemberSpec& member) {
  size_t n = 0;
  for (const ParamSpec& p : member.params()) n += p.direction == ParamDirection::Retval ? 0 : 1;
  return n;
}

}  // namespace velk
