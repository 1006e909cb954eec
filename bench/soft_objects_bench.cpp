// soft_objects_bench: the software token with 100, 1,000 and 10,000
// objects: creating them, a search for all of them (in one call and one
// handle per call), reading an attribute of each by its handle, and
// C_Initialize with that many objects in the token's store. The time per
// object ("per_object") should stay flat as the count grows.
//
// Run by hand from the build folder:
//   cmake --build build --target soft_objects_bench && build/bench/soft_objects_bench
#include "object_store.h"
#include "pkcs11/pkcs11.h"
#include "testkit.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The library, initialised with one read-write session on the software
// token; the initialisation benchmark closes and reopens it.
class Module {
 public:
  // The Module is a function-local static, so the library is initialised and the session opened on
  // the first call, from whichever benchmark reaches it first, and the object is never destroyed
  // before exit. C++ runs that first construction only once, even with threads.
  static Module& get() {
    static Module module;
    return module;
  }
  // ok becomes true only when both calls succeed; && stops at a failed C_Initialize, so no session
  // is opened then. The read-write flag is what lets the benchmarks create and destroy objects
  // through this session.
  void open() {
    ok = C_Initialize(nullptr) == CKR_OK &&
         C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) == CKR_OK;
  }
  // The result of C_Finalize is not checked; clearing ok makes moduleReady refuse the session
  // until open() runs again.
  void close() {
    C_Finalize(nullptr);
    ok = false;
  }

  // Meaningful only while ok is true; a failed open() can leave an old or zero value here.
  CK_SESSION_HANDLE session = 0;
  bool ok = false;

 private:
  // Members, sim_ included, are built before this body runs, so the folder under the simulated
  // root exists before open() calls C_Initialize.
  Module() {
    std::filesystem::create_directories(sim_.root() / "c" / "halvex");
    open();
  }
  // Lives as long as the static Module, so the folder stays for the whole run.
  tokensim::testkit::SimFolder sim_;
};

// Builds a session data object labelled "object n"; for n = 42 the label is the 9 bytes "object
// 42", passed without a terminating NUL. Returns 0 on failure, which callers can test because 0 is
// CK_INVALID_HANDLE.
CK_OBJECT_HANDLE createDataObject(CK_SESSION_HANDLE s, CK_ULONG n) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  const std::string label = "object " + std::to_string(n);
  // CK_FALSE for CKA_TOKEN makes this a session object, and its length 1 is sizeof(CK_BBOOL). The
  // const_cast only fits pValue's non-const type; label is a local that outlives the call.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, &no, 1},
                      {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
  CK_OBJECT_HANDLE h = 0;
  return C_CreateObject(s, t, 3, &h) == CKR_OK ? h : 0;
}

// `count` session objects, destroyed again when it goes.
class DataObjects {
 public:
  // Stops at the first failed creation and leaves complete_ false; the handles made until then are
  // still destroyed by the destructor. A count of 0 gives a complete, empty set.
  DataObjects(CK_SESSION_HANDLE s, CK_ULONG count) : session_(s) {
    for (CK_ULONG i = 0; i < count; ++i) {
      const CK_OBJECT_HANDLE h = createDataObject(s, i);
      if (h == 0) return;
      handles_.push_back(h);
    }
    complete_ = true;
  }
  // Runs when the benchmark function returns, after setPerObject; the results of C_DestroyObject
  // are ignored.
  ~DataObjects() {
    for (CK_OBJECT_HANDLE h : handles_) C_DestroyObject(session_, h);
  }
  DataObjects(const DataObjects&) = delete;
  DataObjects& operator=(const DataObjects&) = delete;

  bool complete() const { return complete_; }
  const std::vector<CK_OBJECT_HANDLE>& handles() const { return handles_; }

 private:
  CK_SESSION_HANDLE session_;
  std::vector<CK_OBJECT_HANDLE> handles_;
  bool complete_ = false;
};

// The counter holds the object count. kIsIterationInvariantRate multiplies it by the iterations
// and divides by the elapsed time, and kInvert turns that rate into time per object: 1,000
// objects, 20 iterations and 0.4 s give 50,000 per second, shown as 20 µs.
void setPerObject(benchmark::State& state) {
  state.counters["per_object"] =
      benchmark::Counter(static_cast<double>(state.range(0)),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The first call here builds the Module, so a failed setup is reported by every benchmark that
// checks, and that benchmark's body returns at once.
bool moduleReady(benchmark::State& state) {
  if (Module::get().ok) return true;
  state.SkipWithError("the module cannot be set up");
  return false;
}

void BM_SoftToken_CreateObjects(benchmark::State& state) {
  if (!moduleReady(state)) return;
  Module& m = Module::get();
  const auto count = static_cast<CK_ULONG>(state.range(0));
  std::vector<CK_OBJECT_HANDLE> handles;
  for (auto _ : state) {
    // clear() keeps the capacity, so after the first iteration push_back does not reallocate
    // inside the timed part.
    handles.clear();
    for (CK_ULONG i = 0; i < count; ++i) handles.push_back(createDataObject(m.session, i));
    state.PauseTiming();  // the destruction is not measured
    for (CK_OBJECT_HANDLE h : handles) C_DestroyObject(m.session, h);
    // Checked while timing is paused, after the destruction, so the search for a 0 handle costs no
    // measured time; every handle, 0 included, has gone to C_DestroyObject.
    const bool created = std::find(handles.begin(), handles.end(), 0) == handles.end();
    state.ResumeTiming();
    // The break comes after ResumeTiming, so pause and resume stay paired when the loop ends
    // early.
    if (!created) {
      state.SkipWithError("an object could not be created");
      break;
    }
  }
  setPerObject(state);
}

void BM_SoftToken_FindAll(benchmark::State& state) {
  if (!moduleReady(state)) return;
  Module& m = Module::get();
  const auto count = static_cast<CK_ULONG>(state.range(0));
  DataObjects objects(m.session, count);
  if (!objects.complete()) {
    state.SkipWithError("an object could not be created");
    return;
  }
  // Room for count handles plus 16, so one C_FindObjects call can return all of them even if the
  // session sees a few more; for count 100 the buffer holds 116.
  std::vector<CK_OBJECT_HANDLE> found(count + 16);
  for (auto _ : state) {
    CK_ULONG n = 0;
    // The empty template matches every object the session can see, so more than count is accepted
    // and only fewer counts as a failure; || stops at the first failing call.
    if (C_FindObjectsInit(m.session, nullptr, 0) != CKR_OK ||
        C_FindObjects(m.session, found.data(), found.size(), &n) != CKR_OK ||
        C_FindObjectsFinal(m.session) != CKR_OK || n < count) {
      state.SkipWithError("the search failed");
      break;
    }
  }
  setPerObject(state);
}

// The same search taking one handle per C_FindObjects call.
void BM_SoftToken_FindOneByOne(benchmark::State& state) {
  if (!moduleReady(state)) return;
  Module& m = Module::get();
  const auto count = static_cast<CK_ULONG>(state.range(0));
  DataObjects objects(m.session, count);
  if (!objects.complete()) {
    state.SkipWithError("an object could not be created");
    return;
  }
  for (auto _ : state) {
    if (C_FindObjectsInit(m.session, nullptr, 0) != CKR_OK) {
      state.SkipWithError("the search failed");
      break;
    }
    // n starts at 1 so the loop is entered; it ends when a call returns no handle or fails. For
    // 100 objects, 100 calls return one handle each and the 101st returns none, leaving total at
    // 100.
    CK_ULONG total = 0;
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 1;
    while (n == 1 && C_FindObjects(m.session, &h, 1, &n) == CKR_OK) total += n;
    // C_FindObjectsFinal runs even after a failed C_FindObjects call, so the search is closed
    // before the check.
    if (C_FindObjectsFinal(m.session) != CKR_OK || total < count) {
      state.SkipWithError("the search failed");
      break;
    }
  }
  setPerObject(state);
}

// C_GetAttributeValue (the label) of every object by its handle.
void BM_SoftToken_GetAttributeEach(benchmark::State& state) {
  if (!moduleReady(state)) return;
  Module& m = Module::get();
  const auto count = static_cast<CK_ULONG>(state.range(0));
  DataObjects objects(m.session, count);
  if (!objects.complete()) {
    state.SkipWithError("an object could not be created");
    return;
  }
  // 32 bytes hold the longest label used, "object 9999", which is 11 bytes.
  char label[32];
  for (auto _ : state) {
    for (CK_OBJECT_HANDLE h : objects.handles()) {
      // Rebuilt for every handle because C_GetAttributeValue writes the label's real length back
      // into ulValueLen.
      CK_ATTRIBUTE a = {CKA_LABEL, label, sizeof label};
      if (C_GetAttributeValue(m.session, h, &a, 1) != CKR_OK) {
        state.SkipWithError("an attribute could not be read");
        // return rather than break, so setPerObject is not reached after this error.
        return;
      }
    }
  }
  setPerObject(state);
}

// C_Initialize (and C_Finalize) with `count` data objects in the software
// token's store, written beforehand as the library writes it.
void BM_SoftToken_Initialize(benchmark::State& state) {
  // This benchmark does not use moduleReady: it closes the library so that the C_Initialize calls
  // below start from an uninitialised module.
  Module& m = Module::get();
  m.close();
  const auto count = static_cast<CK_ULONG>(state.range(0));
  std::vector<uint8_t> record;
  // The record begins with the object count in four bytes, lowest first: 1,000 (0x3E8) is written
  // E8 03 00 00.
  record.push_back(static_cast<uint8_t>(count));
  record.push_back(static_cast<uint8_t>(count >> 8));
  record.push_back(static_cast<uint8_t>(count >> 16));
  record.push_back(static_cast<uint8_t>(count >> 24));
  for (CK_ULONG i = 0; i < count; ++i) {
    const std::string label = "object " + std::to_string(i);
    // Unlike createDataObject, CKA_TOKEN is true here, so these are token objects; the class is
    // given as a four-byte value.
    const halvex::ATTRIBUTE_LIST object = {
        {CKA_CLASS, {CKO_DATA, 0, 0, 0}},
        {CKA_TOKEN, {CK_TRUE}},
        {CKA_LABEL, std::vector<uint8_t>(label.begin(), label.end())}};
    halvex::appendObjectRecord(object, record);
  }
  const std::filesystem::path store = halvex::softStorePath();
  {
    // The inner scope closes the stream, so the whole record is in the file before the first
    // C_Initialize; ios::trunc drops any earlier content.
    std::ofstream out(store, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
  }
  std::vector<CK_OBJECT_HANDLE> found(count + 16);
  for (auto _ : state) {
    // Only C_Initialize lies in the timed part of each iteration.
    if (C_Initialize(nullptr) != CKR_OK) {
      state.SkipWithError("C_Initialize failed");
      break;
    }
    state.PauseTiming();  // the check and C_Finalize are not measured
    CK_SESSION_HANDLE s = 0;
    CK_ULONG n = 0;
    // Opens a read-only session on slot 1 and requires exactly count objects; the && chain skips
    // the later calls once one fails.
    const bool all = C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s) == CKR_OK &&
                     C_FindObjectsInit(s, nullptr, 0) == CKR_OK &&
                     C_FindObjects(s, found.data(), found.size(), &n) == CKR_OK &&
                     C_FindObjectsFinal(s) == CKR_OK && n == count;
    // Finalising every iteration lets the next C_Initialize start again from an uninitialised
    // module.
    C_Finalize(nullptr);
    state.ResumeTiming();
    if (!all) {
      state.SkipWithError("the stored objects were not all restored");
      break;
    }
  }
  // Removing the store and calling open() sets ok again, so benchmarks run after this one get a
  // new session.
  std::filesystem::remove(store);
  m.open();
  setPerObject(state);
}

// Each benchmark runs with range(0) set to 100, 1,000 and 10,000 and reports its times in
// milliseconds.
BENCHMARK(BM_SoftToken_CreateObjects)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoftToken_FindAll)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoftToken_FindOneByOne)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoftToken_GetAttributeEach)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoftToken_Initialize)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Module defines no destructor, so this C_Finalize is what finalises the library once every
  // benchmark has run.
  C_Finalize(nullptr);
  benchmark::Shutdown();
  return 0;
}
