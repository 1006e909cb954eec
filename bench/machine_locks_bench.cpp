// machine_locks_bench: what the machine-wide state costs per call, now that
// it is kernel locks and file times on the root's lock files: a named
// mutex's wait and release (uncontended, and nested), a change stamp's read
// and add, a login hold's count, and a hold taken and released.
//
// Run by hand from the build folder (no test runs it):
//   cmake --build build --target machine_locks_bench && build/bench/machine_locks_bench
// It makes its own temporary VELK_ROOT.
#include "velk/platform.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct Root {
  Root() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-locks-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    setenv("VELK_ROOT", path.c_str(), 1);
  }
  ~Root() { std::filesystem::remove_all(path); }
  std::string path;
};

Root& root() {
  static Root r;
  return r;
}

void MutexWaitRelease(benchmark::State& state) {
  root();
  velk_mutex* m = velk_mutex_create("Global\\PEMBERXMUTEX");
  for (auto _ : state) {
    if (velk_mutex_wait(m, 5000) != VELK_WAIT_OBJECT_0) state.SkipWithError("not taken");
    velk_mutex_release(m);
  }
  velk_mutex_close(m);
}
BENCHMARK(MutexWaitRelease);

void MutexNestedWaitRelease(benchmark::State& state) {
  root();
  velk_mutex* m = velk_mutex_create("Global\\PEMBERXMUTEX");
  velk_mutex_wait(m, 5000);
  for (auto _ : state) {
    velk_mutex_wait(m, 5000);
    velk_mutex_release(m);
  }
  velk_mutex_release(m);
  velk_mutex_close(m);
}
BENCHMARK(MutexNestedWaitRelease);

void MutexCreateClose(benchmark::State& state) {
  root();
  for (auto _ : state) velk_mutex_close(velk_mutex_create("Global\\KIVLOCKDEVMUTEX"));
}
BENCHMARK(MutexCreateClose);

void StampRead(benchmark::State& state) {
  root();
  for (auto _ : state) benchmark::DoNotOptimize(velk_shared_counter_read("PEMBERXCHANGES"));
}
BENCHMARK(StampRead);

void StampAdd(benchmark::State& state) {
  root();
  for (auto _ : state) velk_shared_counter_add("PEMBERXCHANGES");
}
BENCHMARK(StampAdd);

void LoginCount(benchmark::State& state) {
  root();
  velk_login* hold = velk_login_hold("TSIM0000000001");
  for (auto _ : state) benchmark::DoNotOptimize(velk_login_count_others("TSIM0000000001"));
  velk_login_release(hold);
}
BENCHMARK(LoginCount);

void LoginHoldRelease(benchmark::State& state) {
  root();
  for (auto _ : state) velk_login_release(velk_login_hold("TSIM0000000001"));
}
BENCHMARK(LoginHoldRelease);

}  // namespace

BENCHMARK_MAIN();
