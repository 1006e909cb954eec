/*
 * Builds the type library's JSON from the script class table. Each class adds its default
 * interface and a coclass entry, and the library's fixed name, identifiers, version, locale and
 * help text wrap both lists. The entry texts are built in a first pass and kept until the JSON is
 * made.
 */
#include "app/script/type_library.h"

#include <vector>

#include "app/script/script_classes.h"
#include "velk/automation/type_library.h"

namespace tessmoor::script {

std::string TessmoorTypeLibraryJson() {
  const auto classes = ScriptClasses();
  // The texts the class entries point at.
  std::vector<std::string> descriptions, progIds, independentProgIds;
  for (const ScriptClass& c : classes) {
    descriptions.push_back(ClassDescription(c));
    progIds.push_back(ProgId(c));
    independentProgIds.push_back(VersionIndependentProgId(c));
  }
  std::vector<const velk::InterfaceSpec*> interfaces;
  std::vector<velk::CoclassSpec> coclasses;
  // Index i ties each class to its texts from the first pass, so interface i and coclass i
  // describe the same class.
  for (size_t i = 0; i < classes.size(); ++i) {
    interfaces.push_back(classes[i].defaultInterface);
    coclasses.push_back({classes[i].name, classes[i].clsid, descriptions[i], progIds[i],
                         independentProgIds[i], classes[i].defaultInterface});
  }
  const velk::TypeLibrarySpec library{kTypeLibName,  kLibId,       kTypeLibMajor,
                                      kTypeLibMinor, kTypeLibLcid, kTypeLibHelpString,
                                      interfaces,    coclasses};
  return velk::TypeLibraryJson(library);
}

}  // namespace tessmoor::script
