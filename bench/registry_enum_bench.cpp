// registry_enum_bench: listing a key's subkeys and values by index, as
// `velkreg list` and the certificate stores do, for keys of 1,000 to
// 100,000 entries. Time per entry should stay flat as the count grows: each
// index continues from the one before instead of counting from the first.
//
// Run by hand from the build folder (no test runs it):
//   cmake --build build --target registry_enum_bench && build/bench/registry_enum_bench
#include "velk/registry.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A private system root for the run, removed at exit.
struct PrivateRoot {
  PrivateRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    setenv("VELK_ROOT", path.c_str(), 1);
  }
  ~PrivateRoot() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// HKCU\Software\Bench\<count> with count subkeys and count values, written
// in one batch.
std::string fill(std::int64_t count) {
  static PrivateRoot root;
  const std::string key = "Software\\Bench\\" + std::to_string(count);
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "%040llx", static_cast<unsigned long long>(i * 2654435761u));
    names.emplace_back(name);
  }
  const std::vector<std::string> subkeys = [&] {
    std::vector<std::string> s;
    for (const auto& n : names) s.push_back(key + "\\" + n);
    return s;
  }();
  const std::uint32_t one = 1;
  std::vector<VELK_REG_WRITE> writes;
  for (size_t i = 0; i < names.size(); ++i) {
    writes.push_back({VELK_HKEY_CURRENT_USER, subkeys[i].c_str(), nullptr, 0, nullptr, 0});
    writes.push_back({VELK_HKEY_CURRENT_USER, key.c_str(), names[i].c_str(), VELK_REG_DWORD,
                      reinterpret_cast<const std::uint8_t*>(&one), sizeof one});
  }
  if (velk_reg_write_all(writes.data(), static_cast<std::uint32_t>(writes.size()), nullptr) !=
      VELK_ERROR_SUCCESS) {
    return {};
  }
  return key;
}

void ListAll(benchmark::State& state, bool values) {
  const auto count = state.range(0);
  const std::string key = fill(count);
  if (key.empty()) {
    state.SkipWithError("cannot write the key");
    return;
  }
  VELK_HKEY handle = nullptr;
  if (velk_reg_open_key(VELK_HKEY_CURRENT_USER, key.c_str(), VELK_KEY_READ, &handle) !=
      VELK_ERROR_SUCCESS) {
    state.SkipWithError("cannot open the key");
    return;
  }
  for (auto _ : state) {
    std::int64_t listed = 0;
    for (std::uint32_t i = 0;; ++i) {
      char name[64];
      std::uint32_t size = sizeof name;
      const auto err = values ? velk_reg_enum_value(handle, i, name, &size, nullptr, nullptr, nullptr)
                              : velk_reg_enum_key(handle, i, name, &size);
      if (err != VELK_ERROR_SUCCESS) break;
      ++listed;
    }
    if (listed != count) state.SkipWithError("listing ended early");
  }
  velk_reg_close_key(handle);
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_ListSubkeys(benchmark::State& state) { ListAll(state, false); }
void BM_ListValues(benchmark::State& state) { ListAll(state, true); }

BENCHMARK(BM_ListSubkeys)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListValues)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
