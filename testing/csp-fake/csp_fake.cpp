// The stand-in engine: the 25 KivCP... entry points expanded from the
// provider interface's entry list, one recorder and one answer table.
#include "csp_fake.h"

#include "velk/platform.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

// Gives each entry point C linkage and default visibility, so the loader and dlsym find it under
// its plain KivCP... name even when the rest of the library is built hidden.
#define CSP_FAKE_API extern "C" __attribute__((visibility("default")))

namespace {

// A default-constructed Answer means TRUE, no last error, a fresh handle and no data. Call gets
// exactly this for any entry the test never configured, because it reads through map operator[].
struct Answer {
  BOOL result = TRUE;
  DWORD lastError = 0;
  uintptr_t handle = CSP_FAKE_FRESH;
  std::vector<BYTE> data;
  bool hasData = false;
};

// One process-wide instance, with every member guarded by mutex. The calls vector records entries
// in arrival order. held and waiting are keyed by entry name without prefix, and nextHandle is the
// fresh-handle counter.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<CspFakeCall> calls;
  std::map<std::string, Answer> answers;
  std::map<std::string, bool> held;
  std::map<std::string, std::size_t> waiting;
  uintptr_t nextHandle = 0x1000;
};

// A function-local static is built on first use, so the entry points and control functions share
// it whichever is called first.
State& Fake() {
  static State state;
  return state;
}

// Turns each argument into one recorded word: a pointer becomes its address, and an integer is
// widened (a DWORD 5 is recorded as 5).
template <typename T>
uintptr_t Word(T value) {
  if constexpr (std::is_pointer_v<T>) return reinterpret_cast<uintptr_t>(value);
  else return static_cast<uintptr_t>(value);
}

// Writes the answer's handle through every out-handle argument (the only
// parameters of type uintptr_t*).
template <typename T>
void WriteOut(T value, uintptr_t handle) {
  if constexpr (std::is_same_v<T, uintptr_t*>) {
    if (value != nullptr) *value = handle;
  }
}

// The output buffer and its length argument of an entry that has both.
struct DataOut {
  BYTE* buffer = nullptr;
  DWORD* length = nullptr;
};
// Keeps only the first BYTE* and the first DWORD* among the arguments, since fold order is left to
// right; any later ones are ignored.
template <typename T>
void FindDataOut(T value, DataOut& out) {
  if constexpr (std::is_same_v<T, BYTE*>) {
    if (out.buffer == nullptr) out.buffer = value;
  } else if constexpr (std::is_same_v<T, DWORD*>) {
    if (out.length == nullptr) out.length = value;
  }
}

// The two-call convention with the buffer length as its capacity.
BOOL WriteData(const std::vector<BYTE>& data, const DataOut& out) {
  // An entry with no DWORD* argument gets no data written and still succeeds.
  if (out.length == nullptr) return TRUE;
  const DWORD needed = static_cast<DWORD>(data.size());
  if (out.buffer == nullptr) {
    *out.length = needed;
    return TRUE;
  }
  // Example: 10 answer bytes with *length 4 set length to 10, set ERROR_MORE_DATA and return
  // FALSE; with *length 16, 10 bytes are copied and length becomes 10.
  if (*out.length < needed) {
    *out.length = needed;
    velk_set_last_error(ERROR_MORE_DATA);
    return FALSE;
  }
  if (!data.empty()) std::memcpy(out.buffer, data.data(), data.size());
  *out.length = needed;
  return TRUE;
}

template <typename... T>
BOOL Call(const char* name, T... args) {
  State& s = Fake();
  std::unique_lock lock(s.mutex);
  CspFakeCall call{};
  // The zero-initialised record plus a copy limited to size-1 keeps the name terminated; a longer
  // name is cut at 31 characters.
  std::strncpy(call.name, name, sizeof call.name - 1);
  call.argc = sizeof...(T);
  std::size_t i = 0;
  ((call.args[i++] = Word(args)), ...);
  // The call is recorded before any hold, so a test sees a held call in the call list while it is
  // still waiting.
  s.calls.push_back(call);
  // For a name never held, operator[] inserts false. The wait releases the mutex, so control
  // functions such as CspFake_Hold and CspFake_Waiting can run while this call sleeps.
  if (s.held[name]) {
    ++s.waiting[name];
    s.changed.notify_all();
    s.changed.wait(lock, [&] { return !s.held[name]; });
    --s.waiting[name];
  }
  // Read only after the hold ends, so an answer a test sets while the call is held applies to that
  // call.
  const Answer answer = s.answers[name];
  if (answer.result) {
    // Each successful call on a fresh answer uses up one handle, even an entry with no uintptr_t*
    // argument. After a reset the first such call gets 0x1000 and the next 0x1001.
    const uintptr_t handle = answer.handle != CSP_FAKE_FRESH ? answer.handle : s.nextHandle++;
    (WriteOut(args, handle), ...);
    if (answer.hasData) {
      DataOut out;
      (FindDataOut(args, out), ...);
      return WriteData(answer.data, out);
    }
  }
  // Reached for FALSE answers and for TRUE answers without data; a TRUE answer with data returns
  // from WriteData above and never sets lastError.
  if (answer.lastError != 0) velk_set_last_error(answer.lastError);
  return answer.result;
}

}  // namespace

// For each row of the provider entry list, this defines KivCP<name> with the listed parameters.
// The row's name is recorded without the prefix, and its argument list is forwarded with the
// parentheses stripped by CSP_FAKE_UNPACK.
#define CSP_FAKE_ENTRY(name, params, args) \
  CSP_FAKE_API BOOL KivCP##name params { return Call(#name, CSP_FAKE_UNPACK args); }
#define CSP_FAKE_UNPACK(...) __VA_ARGS__
CAPI_PROVIDER_ENTRIES(CSP_FAKE_ENTRY)

CSP_FAKE_API void CspFake_Reset(void) {
  State& s = Fake();
  // Holds and waiting counts are not cleared here, only calls, answers and the handle counter.
  std::lock_guard lock(s.mutex);
  s.calls.clear();
  s.answers.clear();
  s.nextHandle = 0x1000;
}

CSP_FAKE_API void CspFake_Answer(const char* name, BOOL result, DWORD lastError,
                                 uintptr_t handle) {
  State& s = Fake();
  std::lock_guard lock(s.mutex);
  // Replaces the whole answer, so any bytes set by CspFake_AnswerData are dropped; that is why
  // data must be set after this.
  s.answers[name] = Answer{result, lastError, handle, {}, false};
}

CSP_FAKE_API void CspFake_AnswerData(const char* name, const BYTE* data, size_t length) {
  State& s = Fake();
  std::lock_guard lock(s.mutex);
  // Keeps the existing result, error and handle. For a name not yet answered, this creates the
  // default TRUE answer first.
  Answer& answer = s.answers[name];
  answer.data.assign(data, data + length);
  answer.hasData = true;
}

CSP_FAKE_API size_t CspFake_CallCount(void) {
  State& s = Fake();
  std::lock_guard lock(s.mutex);
  return s.calls.size();
}

CSP_FAKE_API int CspFake_GetCall(size_t index, CspFakeCall* call) {
  State& s = Fake();
  std::lock_guard lock(s.mutex);
  // Returns 0 for an index past the last recorded call or a null output, leaving *call untouched.
  if (index >= s.calls.size() || call == nullptr) return 0;
  *call = s.calls[index];
  return 1;
}

CSP_FAKE_API void CspFake_Hold(const char* name, int hold) {
  State& s = Fake();
  std::lock_guard lock(s.mutex);
  s.held[name] = hold != 0;
  // Wakes every call blocked in Call; those whose name is no longer held leave the wait, and the
  // rest sleep again.
  s.changed.notify_all();
}

CSP_FAKE_API size_t CspFake_Waiting(const char* name) {
  State& s = Fake();
  std::lock_guard lock(s.mutex);
  // Counts calls currently inside the wait, not calls ever held; it drops back as each released
  // call leaves.
  return s.waiting[name];
}
