// The device operations follow the key manager's one output rule.
#ifndef TESSMOOR_DEVICES_LENGTH_RULE_H
#define TESSMOOR_DEVICES_LENGTH_RULE_H

#include "foundation/support/length_rule.h"

#endif
