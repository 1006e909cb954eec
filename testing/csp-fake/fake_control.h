// Test side of the stand-in engine: loads libcspfake.so from the path the
// shell loads it from (one instance) and offers its control functions.
#pragma once

#include "csp_fake.h"

#include <dlfcn.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace cspfake {

// Holds one dlopen reference to the fake. Loading by the shell's path resolves to the library
// instance already loaded, so these control functions act on the same recorded calls and answers
// the shell's calls go through.
class FakeControl {
 public:
  // If dlopen fails, module_ stays null and every Bind yields null, so ok() reports false.
  explicit FakeControl(const std::string& path) : module_(dlopen(path.c_str(), RTLD_NOW)) {
    reset_ = Bind<CspFake_Reset_t>("CspFake_Reset");
    answer_ = Bind<CspFake_Answer_t>("CspFake_Answer");
    answerData_ = Bind<CspFake_AnswerData_t>("CspFake_AnswerData");
    count_ = Bind<CspFake_CallCount_t>("CspFake_CallCount");
    get_ = Bind<CspFake_GetCall_t>("CspFake_GetCall");
    hold_ = Bind<CspFake_Hold_t>("CspFake_Hold");
    waiting_ = Bind<CspFake_Waiting_t>("CspFake_Waiting");
  }
  // Copying is removed because two owners would each dlclose the one reference.
  FakeControl(const FakeControl&) = delete;
  FakeControl& operator=(const FakeControl&) = delete;
  ~FakeControl() {
    if (module_ != nullptr) dlclose(module_);
  }

  // Every other member calls its bound pointer without checking it, so a test checks this first.
  bool ok() const {
    return reset_ && answer_ && answerData_ && count_ && get_ && hold_ && waiting_;
  }
  void Reset() const { reset_(); }
  void Answer(const char* name, BOOL result, DWORD lastError = 0, uintptr_t handle = CSP_FAKE_FRESH) const {
    answer_(name, result, lastError, handle);
  }
  void AnswerData(const char* name, const std::vector<BYTE>& data) const {
    answerData_(name, data.data(), data.size());
  }
  std::vector<CspFakeCall> Calls() const {
    // Takes the count once and fetches that many records. Calls arriving meanwhile are left for
    // the next snapshot, and the result of each get_ is not checked.
    std::vector<CspFakeCall> calls(count_());
    for (std::size_t i = 0; i < calls.size(); ++i) get_(i, &calls[i]);
    return calls;
  }
  // The calls of one entry, in order.
  std::vector<CspFakeCall> CallsOf(const char* name) const {
    std::vector<CspFakeCall> calls;
    for (const CspFakeCall& call : Calls())
      if (std::strcmp(call.name, name) == 0) calls.push_back(call);
    return calls;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const CspFakeCall& call : Calls()) names.emplace_back(call.name);
    return names;
  }
  void Hold(const char* name, bool hold) const { hold_(name, hold ? 1 : 0); }
  std::size_t Waiting(const char* name) const { return waiting_(name); }

 private:
  template <typename F>
  F Bind(const char* name) {
    // Returns null both when the library did not load and when the symbol is absent.
    return module_ != nullptr ? reinterpret_cast<F>(dlsym(module_, name)) : nullptr;
  }

  void* module_;
  CspFake_Reset_t reset_ = nullptr;
  CspFake_Answer_t answer_ = nullptr;
  CspFake_AnswerData_t answerData_ = nullptr;
  CspFake_CallCount_t count_ = nullptr;
  CspFake_GetCall_t get_ = nullptr;
  CspFake_Hold_t hold_ = nullptr;
  CspFake_Waiting_t waiting_ = nullptr;
};

}  // namespace cspfake
