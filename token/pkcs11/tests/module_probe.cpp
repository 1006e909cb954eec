// Loads libhalvex.so by path as a PKCS#11 application does and prints what
// it finds: the library information, the slots with a token and their
// flags. Used against the real PC/SC stack.
#include "pkcs11/pkcs11.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

// Takes exactly one argument, the library's path. Exits 2 on wrong usage, and 1 when loading, an
// export, C_Initialize or C_Finalize fails; otherwise it exits 0.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LIBHALVEX\n", argv[0]);
    return 2;
  }
  // RTLD_NOW resolves every symbol the library needs while loading, so an unresolved dependency
  // shows up in dlerror here rather than at a later call. RTLD_LOCAL keeps the library's symbols
  // from serving later loads.
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  auto init = reinterpret_cast<CK_C_Initialize>(dlsym(module, "C_Initialize"));
  auto fin = reinterpret_cast<CK_C_Finalize>(dlsym(module, "C_Finalize"));
  auto info = reinterpret_cast<CK_C_GetInfo>(dlsym(module, "C_GetInfo"));
  auto list = reinterpret_cast<CK_C_GetSlotList>(dlsym(module, "C_GetSlotList"));
  auto slotInfo = reinterpret_cast<CK_C_GetSlotInfo>(dlsym(module, "C_GetSlotInfo"));
  if (!init || !fin || !info || !list || !slotInfo) {
    std::fprintf(stderr, "missing exports\n");
    return 1;
  }
  CK_RV rv = init(nullptr);
  std::printf("C_Initialize: 0x%lx\n", rv);
  if (rv != CKR_OK) return 1;
  CK_INFO i{};
  info(&i);
  // libraryDescription is a fixed 32-byte, blank-padded field with no terminator, hence the
  // 32-character limit.
  std::printf("library: %.32s\n", reinterpret_cast<const char*>(i.libraryDescription));
  // count goes in as the array's capacity of 5. With CK_TRUE it comes back as the number of slots
  // holding a token.
  CK_SLOT_ID ids[5] = {};
  CK_ULONG count = 5;
  rv = list(CK_TRUE, ids, &count);
  std::printf("C_GetSlotList: 0x%lx\n", rv);
  std::string slots;
  // The ids are gathered first so that every slot prints on one line.
  for (CK_ULONG n = 0; n < count; ++n) slots += " " + std::to_string(ids[n]);
  std::printf("slots with a token:%s\n", slots.c_str());
  for (CK_ULONG n = 0; n < count; ++n) {
    CK_SLOT_INFO s{};
    slotInfo(ids[n], &s);
    std::printf("slot %lu flags 0x%lx\n", ids[n], s.flags);
  }
  rv = fin(nullptr);
  std::printf("C_Finalize: 0x%lx\n", rv);
  dlclose(module);
  return rv == CKR_OK ? 0 : 1;
}
