// skf_bench: what Pemberx costs per call on top of the card.
//
// Each operation is timed twice: through libpemberx.so and libpcsc-sim
// (export frame, device mutex, framing, the emulated reader's state file
// under its lock), and as the very same command APDUs, captured from the
// library's exchange trace, sent straight to an in-process emulator core
// (tokensim::Card::process). The ratio of the two is the price of
// everything above the card.
//
// Run by hand from the build folder (no test runs it):
//   cmake -S . -B build -DVELK_BUILD_BENCH=ON && cmake --build build --target skf_bench
//   LD_LIBRARY_PATH=build/lib/pcsc-sim build/bench/skf_bench
// It makes its own temporary TOKENSIM_DIR with one token and a VELK_ROOT
// without a log folder (so the library writes no log). The SM2 and RSA key
// exports are looked up at run time; while libpemberx.so lacks them those
// benchmarks report an error and the others run.
#include "skf/skf.h"
#include "testkit.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
const std::string kReader(tokensim::testkit::kTokenReader);
constexpr char kAdminPin[] = "BenchAdmin#1";
constexpr char kUserPin[] = "BenchUser#1";
constexpr std::size_t kDigestBytes = 1 << 20;
constexpr std::size_t kDigestChunk = 4096;

// The key exports of GM/T 0016, bound by name.
using GenECCKeyPairFn = ULONG (*)(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*);
using ECCSignDataFn = ULONG (*)(HCONTAINER, BYTE*, ULONG, ECCSIGNATUREBLOB*);
using GenRSAKeyPairFn = ULONG (*)(HCONTAINER, ULONG, RSAPUBLICKEYBLOB*);
using RSASignDataFn = ULONG (*)(HCONTAINER, BYTE*, ULONG, BYTE*, ULONG*);

template <typename Fn>
Fn Export(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_DEFAULT, name));
}

// One token, connected, device-authenticated, with an application whose
// user PIN is verified and one container per key type.
class Bench {
 public:
  static Bench& Get() {
    static Bench bench;
    return bench;
  }

  DEVHANDLE dev = nullptr;
  HCONTAINER sm2 = nullptr;
  HCONTAINER rsa = nullptr;
  std::string setupError;

  // The command APDUs of one run of `call`, from the reader's trace.
  template <typename Call>
  std::vector<Bytes> Capture(Call&& call) {
    sim_.enableTrace(kReader);
    call();
    std::vector<Bytes> commands;
    for (const auto& line : sim_.trace(kReader)) {
      if (line.direction == '>') commands.push_back(line.bytes);
    }
    std::filesystem::remove(sim_.dir() / (kReader + ".trace"));
    return commands;
  }
  // The card as it is now (verified PIN, keys), to answer in process.
  std::optional<tokensim::Card> Card() const { return sim_.load(kReader); }

 private:
  Bench() {
    sim_.insert(kReader);
    if (SKF_ConnectDev(const_cast<char*>(kReader.c_str()), &dev) != SAR_OK) {
      setupError = "SKF_ConnectDev";
      return;
    }
    if (!DevAuth()) {
      setupError = "device authentication";
      return;
    }
    HAPPLICATION app = nullptr;
    ULONG retries = 0;
    if (SKF_CreateApplication(dev, const_cast<char*>("BENCH"), const_cast<char*>(kAdminPin), 15,
                              const_cast<char*>(kUserPin), 15, SECURE_ANYONE_ACCOUNT, &app) != SAR_OK ||
        SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kUserPin), &retries) != SAR_OK ||
        SKF_CreateContainer(app, const_cast<char*>("bench_sm2"), &sm2) != SAR_OK ||
        SKF_CreateContainer(app, const_cast<char*>("bench_rsa"), &rsa) != SAR_OK) {
      setupError = "application, PIN or containers";
    }
  }

  bool DevAuth() {
    std::array<std::uint8_t, 16> block{};
    if (SKF_GenRandom(dev, block.data(), 8) != SAR_OK) return false;
    std::array<std::uint8_t, 16> cryptogram{};
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, tokensim::kDefaultDevKey.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, cryptogram.data(), &len, block.data(), 16);
    EVP_CIPHER_CTX_free(ctx);
    return SKF_DevAuth(dev, cryptogram.data(), 16) == SAR_OK;
  }

  tokensim::testkit::SimFolder sim_;
};

// Sends the captured commands to the card, as the library did.
void Replay(benchmark::State& state, const std::vector<Bytes>& commands) {
  std::optional<tokensim::Card> card = Bench::Get().Card();
  if (!card || commands.empty()) {
    state.SkipWithError("no card or no commands captured");
    return;
  }
  for (auto _ : state) {
    for (const Bytes& command : commands) {
      std::vector<std::uint8_t> answer = card->process(command);
      if (answer.size() < 2 || answer[answer.size() - 2] != 0x90) {
        state.SkipWithError("the card refused a replayed command");
        return;
      }
      benchmark::DoNotOptimize(answer);
    }
  }
  state.counters["commands"] = static_cast<double>(commands.size());
}

bool Ready(benchmark::State& state) {
  if (!Bench::Get().setupError.empty()) {
    state.SkipWithError(("setup failed: " + Bench::Get().setupError).c_str());
    return false;
  }
  return true;
}

// ---- GenRandom -------------------------------------------------------------------

ULONG GenRandom() {
  std::array<std::uint8_t, 16> random{};
  return SKF_GenRandom(Bench::Get().dev, random.data(), random.size());
}

void BM_GenRandom_Library(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    if (GenRandom() != SAR_OK) {
      state.SkipWithError("SKF_GenRandom");
      return;
    }
  }
}
void BM_GenRandom_Card(benchmark::State& state) {
  if (!Ready(state)) return;
  Replay(state, Bench::Get().Capture([] { GenRandom(); }));
}

// ---- SM3 of 1 MB -----------------------------------------------------------------

ULONG DigestOneMegabyte() {
  static const Bytes data(kDigestBytes, 0x5A);
  HANDLE hash = nullptr;
  ULONG rv = SKF_DigestInit(Bench::Get().dev, SGD_SM3, nullptr, nullptr, 0, &hash);
  for (std::size_t at = 0; rv == SAR_OK && at < data.size(); at += kDigestChunk) {
    rv = SKF_DigestUpdate(hash, const_cast<BYTE*>(data.data()) + at, kDigestChunk);
  }
  std::array<std::uint8_t, 32> digest{};
  ULONG len = static_cast<ULONG>(digest.size());
  if (rv == SAR_OK) rv = SKF_DigestFinal(hash, digest.data(), &len);
  SKF_CloseHandle(hash);
  return rv;
}

void BM_Sm3OneMegabyte_Library(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    if (DigestOneMegabyte() != SAR_OK) {
      state.SkipWithError("SM3 digest");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDigestBytes));
}
void BM_Sm3OneMegabyte_Card(benchmark::State& state) {
  if (!Ready(state)) return;
  Replay(state, Bench::Get().Capture([] { DigestOneMegabyte(); }));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDigestBytes));
}

// ---- SM2 and RSA-2048 signatures -----------------------------------------------------

// A key pair made once; empty when the exports are missing or refuse.
struct SigningKeys {
  bool sm2 = false;
  bool rsa = false;
  std::string sm2Error = "SKF_GenECCKeyPair or SKF_ECCSignData not exported";
  std::string rsaError = "SKF_GenRSAKeyPair or SKF_RSASignData not exported";
};
const SigningKeys& Keys() {
  static const SigningKeys keys = [] {
    SigningKeys k;
    Bench& b = Bench::Get();
    if (Export<GenECCKeyPairFn>("SKF_GenECCKeyPair") != nullptr &&
        Export<ECCSignDataFn>("SKF_ECCSignData") != nullptr) {
      ECCPUBLICKEYBLOB pub{};
      const ULONG rv = Export<GenECCKeyPairFn>("SKF_GenECCKeyPair")(b.sm2, SGD_SM2_1, &pub);
      k.sm2 = rv == SAR_OK;
      if (!k.sm2) k.sm2Error = "SKF_GenECCKeyPair result " + std::to_string(rv);
    }
    if (Export<GenRSAKeyPairFn>("SKF_GenRSAKeyPair") != nullptr &&
        Export<RSASignDataFn>("SKF_RSASignData") != nullptr) {
      RSAPUBLICKEYBLOB pub{};
      const ULONG rv = Export<GenRSAKeyPairFn>("SKF_GenRSAKeyPair")(b.rsa, 2048, &pub);
      k.rsa = rv == SAR_OK;
      if (!k.rsa) k.rsaError = "SKF_GenRSAKeyPair result " + std::to_string(rv);
    }
    return k;
  }();
  return keys;
}

ULONG Sm2Sign() {
  std::array<std::uint8_t, 32> digest{};
  digest.fill(0x3C);
  ECCSIGNATUREBLOB signature{};
  return Export<ECCSignDataFn>("SKF_ECCSignData")(Bench::Get().sm2, digest.data(), digest.size(),
                                                  &signature);
}

ULONG RsaSign() {
  // The card pads the data (PKCS#1 type 1): a SHA-256 DigestInfo's size.
  std::array<std::uint8_t, 51> data{};
  data.fill(0x4B);
  std::array<std::uint8_t, 256> signature{};
  ULONG len = static_cast<ULONG>(signature.size());
  return Export<RSASignDataFn>("SKF_RSASignData")(Bench::Get().rsa, data.data(), data.size(),
                                                  signature.data(), &len);
}

template <ULONG (*Sign)(), bool SigningKeys::*Made, std::string SigningKeys::*Error>
void SignLibrary(benchmark::State& state) {
  if (!Ready(state)) return;
  if (!(Keys().*Made)) {
    state.SkipWithError((Keys().*Error).c_str());
    return;
  }
  for (auto _ : state) {
    if (const ULONG rv = Sign(); rv != SAR_OK) {
      state.SkipWithError(("signing result " + std::to_string(rv)).c_str());
      return;
    }
  }
}
template <ULONG (*Sign)(), bool SigningKeys::*Made, std::string SigningKeys::*Error>
void SignCard(benchmark::State& state) {
  if (!Ready(state)) return;
  if (!(Keys().*Made)) {
    state.SkipWithError((Keys().*Error).c_str());
    return;
  }
  Replay(state, Bench::Get().Capture([] { Sign(); }));
}

void BM_Sm2Sign_Library(benchmark::State& s) {
  SignLibrary<&Sm2Sign, &SigningKeys::sm2, &SigningKeys::sm2Error>(s);
}
void BM_Sm2Sign_Card(benchmark::State& s) {
  SignCard<&Sm2Sign, &SigningKeys::sm2, &SigningKeys::sm2Error>(s);
}
void BM_Rsa2048Sign_Library(benchmark::State& s) {
  SignLibrary<&RsaSign, &SigningKeys::rsa, &SigningKeys::rsaError>(s);
}
void BM_Rsa2048Sign_Card(benchmark::State& s) {
  SignCard<&RsaSign, &SigningKeys::rsa, &SigningKeys::rsaError>(s);
}

BENCHMARK(BM_GenRandom_Library)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GenRandom_Card)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sm3OneMegabyte_Library)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sm3OneMegabyte_Card)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sm2Sign_Library)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sm2Sign_Card)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rsa2048Sign_Library)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rsa2048Sign_Card)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
