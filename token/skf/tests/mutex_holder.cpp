// Helper process for the device-mutex tests: takes "Global\PEMBERXMUTEX"
// under the inherited VELK_ROOT, says "held" on stdout and keeps it until
// its stdin reaches its end.
#include "velk/platform.h"

#include <unistd.h>

#include <cstdio>

int main() {
  velk_mutex* mutex = velk_mutex_create("Global\\PEMBERXMUTEX");
  if (mutex == nullptr || velk_mutex_wait(mutex, 10000) != VELK_WAIT_OBJECT_0) return 1;
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  char byte = 0;
  while (::read(0, &byte, 1) > 0) {
  }
  const int released = velk_mutex_release(mutex);
  velk_mutex_close(mutex);
  return released ? 0 : 2;
}
