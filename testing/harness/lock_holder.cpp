/* lock-holder: takes a machine-wide lock of the system root in VELK_ROOT
 * and keeps it until its standard input ends, for tests that hold one as
 * another account (through setpriv):
 *   lock-holder login-lock TOKEN-ID   the token's login lock
 *   lock-holder login-hold TOKEN-ID   a login hold on the token
 *   lock-holder mutex NAME            a named mutex
 * Prints "held" once it has it; exits 1 when it cannot have it at once. */
#include "velk/platform.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lock-holder login-lock|login-hold|mutex NAME\n");
    return 2;
  }
  const char* what = argv[1];
  const char* name = argv[2];
  velk_login_guard* guard = nullptr;
  velk_login* hold = nullptr;
  velk_mutex* mutex = nullptr;
  if (std::strcmp(what, "login-lock") == 0) {
    guard = velk_login_lock(name, 0);
  } else if (std::strcmp(what, "login-hold") == 0) {
    hold = velk_login_hold(name);
  } else if (std::strcmp(what, "mutex") == 0) {
    mutex = velk_mutex_create(name);
    if (mutex != nullptr && velk_mutex_wait(mutex, 0) != VELK_WAIT_OBJECT_0) mutex = nullptr;
  } else {
    return 2;
  }
  if (guard == nullptr && hold == nullptr && mutex == nullptr) {
    std::fprintf(stderr, "lock-holder: not held (last error 0x%x)\n", velk_get_last_error());
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  char byte = 0;
  while (::read(0, &byte, 1) > 0) {
  }
  velk_login_unlock(guard);
  velk_login_release(hold);
  if (mutex != nullptr) velk_mutex_release(mutex);
  return 0;
}
