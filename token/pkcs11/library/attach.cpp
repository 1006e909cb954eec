// Process attach and detach of libhalvex.so: a constructor and a
// destructor stand in for the DLL entry point.
#include "life_cycle.h"

namespace {
__attribute__((constructor)) void halvexAttach() { halvex::processAttach(); }
__attribute__((destructor)) void halvexDetach() { halvex::processDetach(); }
}  // namespace
