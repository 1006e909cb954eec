// text_convert_bench: the key manager's code page conversions over valid
// and invalid input of growing size. Time per byte should stay flat as the
// size grows; bad units cost a replacement each, never a pass over the rest.
//
// Run by hand from the build folder (no test runs it):
//   cmake --build build --target text_convert_bench && build/bench/text_convert_bench
#include "foundation/support/code_page.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using tessmoor::CodePage;

void SetBytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ValidUtf8ToWide(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::string input;
  while (input.size() < n) input += "\xE4\xB8\xAD" "abc";
  for (auto _ : state) benchmark::DoNotOptimize(tessmoor::CodePageToWide(input, CodePage::Utf8));
  SetBytes(state, input.size());
}

void BM_InvalidUtf8ToWide(benchmark::State& state) {
  const std::string input(static_cast<size_t>(state.range(0)), '\xFF');
  for (auto _ : state) benchmark::DoNotOptimize(tessmoor::CodePageToWide(input, CodePage::Utf8));
  SetBytes(state, input.size());
}

void BM_LoneSurrogatesToUtf8(benchmark::State& state) {
  const std::u16string input(static_cast<size_t>(state.range(0)) / 2, char16_t(0xD800));
  for (auto _ : state) benchmark::DoNotOptimize(tessmoor::WideToCodePage(input, CodePage::Utf8));
  SetBytes(state, input.size() * 2);
}

void BM_LoneSurrogatesToGbk(benchmark::State& state) {
  const std::u16string input(static_cast<size_t>(state.range(0)) / 2, char16_t(0xD800));
  for (auto _ : state) benchmark::DoNotOptimize(tessmoor::WideToCodePage(input, CodePage::Gbk));
  SetBytes(state, input.size() * 2);
}

constexpr int64_t kSmall = 1 << 20;
constexpr int64_t kLarge = 10 << 20;

}  // namespace

BENCHMARK(BM_ValidUtf8ToWide)->Range(kSmall, kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvalidUtf8ToWide)->Range(kSmall, kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoneSurrogatesToUtf8)->Range(kSmall, kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoneSurrogatesToGbk)->Range(kSmall, kLarge)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
