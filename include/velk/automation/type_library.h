/* A type library: the interfaces (member tables) and the classes of a
 * scripting module, written as JSON for pages and tools:
 *
 *   {"name": "...", "libid": "{...}", "version": "1.0", "lcid": 1033, "helpString": "...",
 *    "interfaces": [{"name": "...", "iid": "{...}", "dual": true,
 *                    "members": [{"dispid": 1, "kind": "method"|"propget"|"propput", "name": "...",
 *                                 "params": [{"name": "...", "type": "UI4", "vt": 19,
 *                                             "direction": "in"|"out"|"retval",
 *                                             "optional": true, "default": 0}]}]}],
 *    "coclasses": [{"name": "...", "clsid": "{...}", "description": "...", "progId": "...",
 *                   "versionIndependentProgId": "...", "defaultInterface": "..."}]}
 *
 * A parameter's "type" is its type without the pointer of an out
 * parameter: UI4, INT, VARIANT_BOOL, BSTR, VARIANT, or an interface's name
 * for interface pointers. "optional" and "default" appear only for
 * optional parameters (a number, false/true, or "" by type). */
#ifndef VELK_AUTOMATION_TYPE_LIBRARY_H
#define VELK_AUTOMATION_TYPE_LIBRARY_H

#include <span>
#include <string>
#include <string_view>

#include "velk/automation/member_table.h"

namespace velk {

struct CoclassSpec {
  std::string_view name;
  CLSID clsid;
  std::string_view description;
  std::string_view progId;
  std::string_view versionIndependentProgId;
  const InterfaceSpec* defaultInterface;
};

struct TypeLibrarySpec {
  std::string_view name;
  GUID libid;
  uint16_t majorVersion;
  uint16_t minorVersion;
  LCID lcid;
  std::string_view helpString;
  std::span<const InterfaceSpec* const> interfaces;
  std::span<const CoclassSpec> coclasses;
};

// The type name of a parameter as the library writes it ("UI4", "BSTR",
// "IStream", ...).
std::string_view ParamTypeName(const ParamSpec& param);

std::string TypeLibraryJson(const TypeLibrarySpec& library);

}  // namespace velk

#endif
