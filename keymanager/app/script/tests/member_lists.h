// Reading member_lists.txt: the expected members of each interface, and
// writing a member table in the same notation.
#ifndef TESSMOOR_APP_SCRIPT_TESTS_MEMBER_LISTS_H
#define TESSMOOR_APP_SCRIPT_TESTS_MEMBER_LISTS_H

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "velk/automation/type_library.h"

namespace script_test {

// One interface from the list file: its IID text and its rows, kept verbatim and in file order.
struct ExpectedInterface {
  std::string iid;
  std::vector<std::string> rows;
};

// Interface name -> its IID and rows, in file order.
inline std::map<std::string, ExpectedInterface> ReadMemberLists() {
  std::map<std::string, ExpectedInterface> lists;
  // If the file is missing, the first getline fails and an empty map is returned.
  std::ifstream in(VELK_SOURCE_DIR "/keymanager/app/script/tests/member_lists.txt");
  std::string line;
  ExpectedInterface* current = nullptr;
  while (std::getline(in, line)) {
    // Blank lines and '#' comment lines are skipped. Rows that come before any header line have no
    // current entry and are dropped.
    if (line.empty() || line[0] == '#') continue;
    if (line.find('|') == std::string::npos) {
      const auto space = line.find(' ');
      // A line without '|' is a header: the name before the first space, and the IID after it.
      // With no space, find gives npos, substr takes the whole line, and space + 1 wraps to 0, so
      // the IID is the whole line too. A repeated name reuses its entry, appending rows and
      // overwriting the IID.
      current = &lists[line.substr(0, space)];
      current->iid = line.substr(space + 1);
    } else if (current != nullptr) {
      current->rows.push_back(line);
    }
  }
  return lists;
}

// One member as a row: "DISPID | kind | name | parameters".
inline std::string Row(const velk::MemberSpec& m) {
  // For example, a method with no parameters at DISPID 3 named Foo gives "3 | func | Foo | none".
  // Any kind other than Method or PropertyGet is written as propput.
  std::string row = std::to_string(m.dispid) + " | ";
  row += m.kind == velk::MemberKind::Method        ? "func"
         : m.kind == velk::MemberKind::PropertyGet ? "propget"
                                                   : "propput";
  row += " | " + std::string(m.name) + " | ";
  if (m.params().empty()) return row + "none";
  bool first = true;
  for (const velk::ParamSpec& p : m.params()) {
    if (!first) row += "; ";
    first = false;
    row += velk::ParamTypeName(p);
    const bool object = !p.iface.empty();
    // An in object gets "*". An out or retval object gets "**", and an out or retval plain value
    // gets "*", mirroring the levels of indirection.
    if (p.direction == velk::ParamDirection::In) {
      row += object ? "*" : "";
    } else {
      row += object ? "**" : "*";
    }
    row += p.name.empty() ? " (unnamed)" : " " + std::string(p.name);
    if (p.direction == velk::ParamDirection::Retval) row += " (out, retval)";
    if (p.direction == velk::ParamDirection::Out) row += " (out)";
    if (p.optional) {
      // The default is printed as a number, except BSTR, which prints "empty", and BOOL, which
      // prints true or false.
      std::string value = std::to_string(p.defaultValue);
      if (p.type == VT_BSTR) value = "empty";
      if (p.type == VT_BOOL) value = p.defaultValue != 0 ? "true" : "false";
      row += " (in, optional, default " + value + ")";
    }
  }
  return row;
}

}  // namespace script_test

#endif
