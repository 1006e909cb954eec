// The type library "TessmoorLib" as JSON: the nine dual interfaces and the
// nine classes, made from the same tables that serve the calls.
#ifndef TESSMOOR_APP_SCRIPT_TYPE_LIBRARY_H
#define TESSMOOR_APP_SCRIPT_TYPE_LIBRARY_H

#include <string>

namespace tessmoor::script {

std::string TessmoorTypeLibraryJson();

}  // namespace tessmoor::script

#endif
