// slot_list_bench: the time of C_Initialize and C_GetSlotList(TRUE) with a
// token in one reader and another token reader empty, through whatever
// PC/SC stack the program finds (real pcscd with vpcd: run it with
// bench/slot_list_bench.sh, which also offers vpcd's always empty second
// reader).
//
// Usage: slot_list_bench LIBHALVEX [ROUNDS]
#include "pkcs11/pkcs11.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LIBHALVEX [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  auto init = reinterpret_cast<CK_C_Initialize>(dlsym(module, "C_Initialize"));
  auto fin = reinterpret_cast<CK_C_Finalize>(dlsym(module, "C_Finalize"));
  auto list = reinterpret_cast<CK_C_GetSlotList>(dlsym(module, "C_GetSlotList"));
  if (!init || !fin || !list) {
    std::fprintf(stderr, "missing exports\n");
    return 1;
  }
  std::vector<double> initTimes, listTimes;
  CK_ULONG present = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    if (init(nullptr) != CKR_OK) {
      std::fprintf(stderr, "C_Initialize failed\n");
      return 1;
    }
    initTimes.push_back(millisecondsSince(start));
    for (int i = 0; i < 5; ++i) {
      CK_SLOT_ID ids[5] = {};
      CK_ULONG count = 5;
      start = Clock::now();
      if (list(CK_TRUE, ids, &count) != CKR_OK) {
        std::fprintf(stderr, "C_GetSlotList failed\n");
        return 1;
      }
      listTimes.push_back(millisecondsSince(start));
      present = count;
    }
    fin(nullptr);
  }
  std::printf("slots with a token: %lu\n", present);
  std::printf("C_Initialize: median %.2f ms, max %.2f ms (%zu runs)\n", median(initTimes),
              *std::max_element(initTimes.begin(), initTimes.end()), initTimes.size());
  std::printf("C_GetSlotList(TRUE): median %.3f ms, max %.3f ms (%zu calls)\n", median(listTimes),
              *std::max_element(listTimes.begin(), listTimes.end()), listTimes.size());
  dlclose(module);
  return 0;
}
