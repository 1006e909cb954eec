/* The scripting module's identities: the AppID, the type library
 * "TessmoorLib" and the nine creatable classes, each with its CLSID, its
 * default dual interface and its registration form. A class named N has
 * the description "N Class", the version-independent ProgID "Tessmoor.N"
 * and the versioned ProgID "Tessmoor.N.1". */
#ifndef TESSMOOR_APP_SCRIPT_SCRIPT_CLASSES_H
#define TESSMOOR_APP_SCRIPT_SCRIPT_CLASSES_H

#include <span>
#include <string>
#include <string_view>

#include "velk/automation/guid_text.h"
#include "velk/automation/member_table.h"

namespace tessmoor::script {

inline constexpr GUID kAppId = velk::MakeGuid("{E57089E1-FA43-4EAA-92CF-4FDE0A4CFDAD}");
inline constexpr GUID kLibId = velk::MakeGuid("{93CF4A2B-3FC8-4618-896A-A803CCA01CD4}");
inline constexpr std::string_view kTypeLibName = "TessmoorLib";
inline constexpr std::string_view kTypeLibHelpString = "Tessmoor 1.0 Type Library";
inline constexpr uint16_t kTypeLibMajor = 1;
inline constexpr uint16_t kTypeLibMinor = 0;
inline constexpr LCID kTypeLibLcid = 1033;
// The service name, also the AppID's description.
inline constexpr std::string_view kServiceName = "Tessmoor";

// How a class's keys are written.
enum class RegistrationForm {
  ProgIdValues,      // the CLSID key names its ProgIDs
  ServerExecutable,  // the CLSID key has "ServerExecutable" and "Version" instead
};

struct ScriptClass {
  std::string_view name;
  CLSID clsid;
  const velk::InterfaceSpec* defaultInterface;
  int registrationScript;  // the number of its registration resource
  RegistrationForm form;
  bool supportsErrorInfo;  // answers ISupportErrorInfo for its interface
};

// The nine classes, in the order of the class-object table.
std::span<const ScriptClass> ScriptClasses();

std::string ClassDescription(const ScriptClass& c);
std::string ProgId(const ScriptClass& c);
std::string VersionIndependentProgId(const ScriptClass& c);

const ScriptClass* FindClass(const CLSID& clsid);
// By either ProgID, compared without regard to case.
const ScriptClass* FindClassByProgId(std::string_view progId);

}  // namespace tessmoor::script

#endif
