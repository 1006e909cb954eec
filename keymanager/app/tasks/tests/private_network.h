// Test support: the test program runs in a network namespace of its own
// (entered before main, while the process has one thread), so its loopback
// servers can take the product's fixed ports without meeting another test.
#ifndef TESSMOOR_APP_TASKS_TESTS_PRIVATE_NETWORK_H
#define TESSMOOR_APP_TASKS_TESTS_PRIVATE_NETWORK_H

namespace tessmoor::app::testing {

// True when the namespace was entered and its loopback is up.
bool InPrivateNetwork();

}  // namespace tessmoor::app::testing

#endif
