// soft_objects_bench: object creation and a search for all objects on the
// software token, with 100, 1,000 and 10,000 session objects; the time per
// object ("per_object") should stay flat as the count grows.
//
// Run by hand from the build folder:
//   cmake --build build --target soft_objects_bench && build/bench/soft_objects_bench
#include "pkcs11/pkcs11.h"
#include "testkit.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

class Module {
 public:
  static Module& get() {
    static Module module;
    return module;
  }
  CK_SESSION_HANDLE session = 0;
  bool ok = false;

 private:
  Module() {
    std::filesystem::create_directories(sim_.root() / "c" / "halvex");
    ok = C_Initialize(nullptr) == CKR_OK &&
         C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) == CKR_OK;
  }
  tokensim::testkit::SimFolder sim_;
};

CK_OBJECT_HANDLE createDataObject(CK_SESSION_HANDLE s, CK_ULONG n) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  const std::string label = "object " + std::to_string(n);
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, &no, 1},
                      {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
  CK_OBJECT_HANDLE h = 0;
  return C_CreateObject(s, t, 3, &h) == CKR_OK ? h : 0;
}

void destroyAll(CK_SESSION_HANDLE s, const std::vector<CK_OBJECT_HANDLE>& handles) {
  for (CK_OBJECT_HANDLE h : handles) C_DestroyObject(s, h);
}

void BM_SoftToken_CreateObjects(benchmark::State& state) {
  Module& m = Module::get();
  if (!m.ok) {
    state.SkipWithError("the module cannot be set up");
    return;
  }
  const auto count = static_cast<CK_ULONG>(state.range(0));
  std::vector<CK_OBJECT_HANDLE> handles;
  for (auto _ : state) {
    handles.clear();
    for (CK_ULONG i = 0; i < count; ++i) handles.push_back(createDataObject(m.session, i));
    state.PauseTiming();
    destroyAll(m.session, handles);
    state.ResumeTiming();
  }
  state.counters["per_object"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_SoftToken_FindAll(benchmark::State& state) {
  Module& m = Module::get();
  if (!m.ok) {
    state.SkipWithError("the module cannot be set up");
    return;
  }
  const auto count = static_cast<CK_ULONG>(state.range(0));
  std::vector<CK_OBJECT_HANDLE> handles;
  for (CK_ULONG i = 0; i < count; ++i) handles.push_back(createDataObject(m.session, i));
  std::vector<CK_OBJECT_HANDLE> found(count + 16);
  for (auto _ : state) {
    CK_ULONG n = 0;
    if (C_FindObjectsInit(m.session, nullptr, 0) != CKR_OK ||
        C_FindObjects(m.session, found.data(), found.size(), &n) != CKR_OK ||
        C_FindObjectsFinal(m.session) != CKR_OK || n < count) {
      state.SkipWithError("the search failed");
      break;
    }
  }
  destroyAll(m.session, handles);
  state.counters["per_object"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

BENCHMARK(BM_SoftToken_CreateObjects)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoftToken_FindAll)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  C_Finalize(nullptr);
  benchmark::Shutdown();
  return 0;
}
