/* The prompter through which scripting objects show dialogs. The program
 * binds its own when it runs with a desktop; a service binds none, and a
 * dialog asked for then answers as a cancelled one. */
#ifndef TESSMOOR_APP_SCRIPT_SCRIPT_PROMPTER_H
#define TESSMOOR_APP_SCRIPT_SCRIPT_PROMPTER_H

#include <memory>

#include "app/prompter/prompter.h"

namespace tessmoor::script {

// Binds prompter (null: none) for the objects' later calls.
void BindScriptPrompter(std::shared_ptr<app::Prompter> prompter);
// The bound prompter, or null.
std::shared_ptr<app::Prompter> ScriptPrompter();

}  // namespace tessmoor::script

#endif
