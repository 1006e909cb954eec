/* The behaviour of VELKStreamFactory: files and folders of the user's
 * computer for a page, as file streams and as Base64 or text. A path is
 * acted on only when the user agreed to it: picked in this object's
 * dialogs (a file, or a folder and what lies below it) or allowed when
 * asked. A file picked in the open dialog is read without a question, but
 * written over only when the user allows it, and a file is deleted only
 * when the user allows it. Nothing is written through a link: a path that
 * leads through one is followed to its end, and one that leads nowhere is
 * refused. Without a prompter nothing can be asked: ungranted paths are
 * refused and the dialogs cancel. */
#ifndef TESSMOOR_APP_SCRIPT_VELK_STREAM_FACTORY_H
#define TESSMOOR_APP_SCRIPT_VELK_STREAM_FACTORY_H

#include "app/prompter/prompter.h"
#include "velk/automation/table_dispatch.h"

namespace tessmoor::script {

// The limit of what ReadStream reads: 100 MiB.
inline constexpr uint32_t kMaxReadStreamBytes = 0x6400000;

// One object's behaviour; the prompter (may be null) outlives the object.
velk::MemberCall StreamFactoryBehaviour(app::Prompter* prompter);

}  // namespace tessmoor::script

#endif
