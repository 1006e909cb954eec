// The start-up report: one GET of the version log address on the update
// server; the answer is not read.
#ifndef TESSMOOR_APP_TASKS_STARTUP_REPORT_H
#define TESSMOOR_APP_TASKS_STARTUP_REPORT_H

#include "foundation/support/result_codes.h"

#include <string_view>

namespace tessmoor::app {

// 0 when the server answered, else 0x81000006.
KeyManagerResult OnSendStartupMessage(std::string_view address);

}  // namespace tessmoor::app

#endif
