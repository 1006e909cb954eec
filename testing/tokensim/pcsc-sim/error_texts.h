// Short English texts for the PC/SC result codes.
#pragma once

#include <PCSC/pcsclite.h>

namespace pcscsim {

const char* errorText(LONG code);

}  // namespace pcscsim
