// halvex_sign_bench: signing through Halvex beside OpenSSL's own.
//
// RSA-2048 signatures (CKM_SHA256_RSA_PKCS) through the module in process,
// on the software token (slot 1, the key in software) and on an emulated
// USB token (slot 2, the key in a container, through Pemberx and
// libpcsc-sim), and SM2 signatures (CKM_SM3_ECSM2) on the emulated token;
// beside them OpenSSL signing the same data with the same kind of key.
// Each module iteration is one C_SignInit and one C_Sign, as an
// application signs. Beside them the bare SKF loops (SKF_RSASignData,
// SKF_ECCSignData) on the same containers of the same token, the container
// kept open. After the run the ratios module/OpenSSL and module/bare SKF
// are printed.
//
// Run by hand from the build folder (no test runs it; HKLM must be
// writable, so as root):
//   cmake --build build --target halvex_sign_bench
//   LD_LIBRARY_PATH=build/lib/pcsc-sim build/bench/halvex_sign_bench
#include "device_layer.h"
#include "key_conversion.h"
#include "login.h"
#include "skf_binding.h"
#include "slot_list.h"
#include "machine_value.h"
#include "testkit.h"
#include "velk/registry.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

CK_UTF8CHAR_PTR utf8(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

// Both tokens logged in, a session on each and the keys the benchmarks sign with.
class Bench {
 public:
  static Bench& get() {
    static Bench bench;
    return bench;
  }
  std::string error;
  CK_SESSION_HANDLE soft = 0, usb = 0;
  CK_OBJECT_HANDLE softRsa = 0, tokenRsa = 0, tokenSm2 = 0;
  EVP_PKEY* opensslRsa = nullptr;
  EVP_PKEY* opensslSm2 = nullptr;
  // The token's containers, open for the bare SKF loops.
  halvex::ContainerHandle skfRsa, skfSm2;

 private:
  Bench() {
    std::filesystem::create_directories(sim_.root() / "c" / "halvex");
    sim_.insert(tokensim::testkit::kTokenReader);
    if (!halvextest::setMachineText(halvex::kDeviceStackKey, halvex::kSkfPathValue, PEMBERX_LIBRARY) ||
        !halvextest::setMachineText(halvex::kSettingsKey, halvex::kSoftUserPinValue,
                         halvex::makeSoftPinSetting(
                             std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("1234"), 4),
                             1000))) {
      error = "HKLM cannot be written (run as root)";
      return;
    }
    halvex::CII_FreeSKFLibrary();
    halvex::CII_BindSKFFunctions();
    std::string label(32, ' ');
    if (C_Initialize(nullptr) != CKR_OK ||
        C_InitToken(2, utf8("SoPin#9"), 7, utf8(label.c_str())) != CKR_OK ||
        C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &soft) != CKR_OK ||
        C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &usb) != CKR_OK ||
        C_Login(soft, CKU_USER, utf8("1234"), 4) != CKR_OK ||
        C_Login(usb, CKU_USER, utf8("40620937"), 8) != CKR_OK) {
      error = "the tokens cannot be set up";
      return;
    }
    // The software token's key, and the same key for OpenSSL.
    halvex::RsaPublicKey pub;
    halvex::RsaPrivateKey priv;
    halvex::SoftToken_GenRSAKeyPair(&pub, 2048, {}, &priv);
    halvex::SoftKey key;
    halvex::Copy_RSAPrivate_PK112SSLeay(priv, &key);
    opensslRsa = key.get();
    EVP_PKEY_up_ref(opensslRsa);
    halvex::ATTRIBUTE_LIST attrs;
    halvex::CII_PriKeyToPriKeyObject(priv, attrs, 0);
    softRsa = create(soft, attrs, CKK_RSA, "");
    tokenRsa = containerKey("bench-rsa", 2048);
    tokenSm2 = containerKey("bench-sm2", 0);
    opensslSm2 = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    if (softRsa == 0 || tokenRsa == 0 || tokenSm2 == 0 || opensslSm2 == nullptr) {
      error = "the keys cannot be made";
      return;
    }
    DEVHANDLE device = nullptr;
    halvex::SLOT_LIST* slot = nullptr;
    if (halvex::CII_GetSlotInfoBySlotId(2, &slot) == CKR_OK && slot->token) device = slot->token->device;
    if (halvex::CII_Kiv_OpenContainer(device, "bench-rsa", &skfRsa) != SAR_OK ||
        halvex::CII_Kiv_OpenContainer(device, "bench-sm2", &skfSm2) != SAR_OK) {
      error = "the containers cannot be opened";
    }
  }

  CK_OBJECT_HANDLE containerKey(const std::string& name, uint32_t bits) {
    DEVHANDLE device = nullptr;
    halvex::SLOT_LIST* slot = nullptr;
    if (halvex::CII_GetSlotInfoBySlotId(2, &slot) == CKR_OK && slot->token) device = slot->token->device;
    halvex::ContainerHandle container;
    if (halvex::CII_Kiv_OpenContainer(device, name, &container) != SAR_OK) return 0;
    halvex::ATTRIBUTE_LIST attrs;
    if (bits == 0) {
      halvex::Sm2PublicKey pub;
      if (halvex::CII_Kiv_GenECCKey(container.get(), 0x20100, 1, &pub) != SAR_OK) return 0;
      halvex::Sm2PrivateKey priv;
      priv.bits = 256;
      halvex::CII_ECCPriKeyToPriKeyObject(priv, attrs, 1);
      return insert(attrs, name);
    }
    halvex::RsaPublicKey pub;
    if (halvex::CII_Kiv_GenRSAKey(container.get(), bits, 1, &pub) != SAR_OK) return 0;
    halvex::RsaPrivateKey priv;
    priv.bits = pub.bits;
    priv.modulus = pub.modulus;
    priv.publicExponent = pub.publicExponent;
    halvex::CII_PriKeyToPriKeyObject(priv, attrs, 1);
    return create(usb, attrs, CKK_RSA, name);
  }

  CK_OBJECT_HANDLE create(CK_SESSION_HANDLE s, const halvex::ATTRIBUTE_LIST& attrs, CK_KEY_TYPE type,
                          const std::string& name) {
    CK_ULONG cls = CKO_PRIVATE_KEY, k = type;
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &k, sizeof k},
                                   {CKA_SIGN, &yes, 1}};
    for (const halvex::Attribute& a : attrs) {
      if (a.type == CKA_CLASS || a.type == CKA_KEY_TYPE || a.type == CKA_LOCAL) continue;
      t.push_back({a.type, const_cast<uint8_t*>(a.value.data()), a.value.size()});
    }
    if (!name.empty()) t.push_back({VORN_SELF_NAME, const_cast<char*>(name.data()), name.size()});
    CK_OBJECT_HANDLE h = 0;
    return C_CreateObject(s, t.data(), t.size(), &h) == CKR_OK ? h : 0;
  }

  // SM2 key objects come from key generation and containers, not from
  // C_CreateObject: this one goes into the token's list directly.
  CK_OBJECT_HANDLE insert(halvex::ATTRIBUTE_LIST attrs, const std::string& name) {
    halvex::SLOT_LIST* slot = nullptr;
    if (halvex::CII_GetSlotInfoBySlotId(2, &slot) != CKR_OK || !slot->token) return 0;
    halvex::TOKEN_STRUCT& token = *slot->token;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE extra[] = {{CKA_SIGN, &yes, 1},
                            {VORN_SELF_NAME, const_cast<char*>(name.data()), name.size()}};
    halvex::CII_InsertAttributeList(attrs, extra, 2);
    halvex::ObjectNode node;
    node.handle = halvex::CII_NewObjectHandle(token.objectCounter, usb, token.sessionObjects,
                                              token.tokenObjects);
    node.privateFlag = 1;
    node.creatingSession = usb;
    node.attributes = std::move(attrs);
    token.sessionObjects.push_back(std::move(node));
    return token.sessionObjects.back().handle;
  }

  tokensim::testkit::SimFolder sim_;
};

const Bytes kData(64, 0x5A);

void moduleSign(benchmark::State& state, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key,
                CK_MECHANISM_TYPE mechanism) {
  Bench& b = Bench::get();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  CK_MECHANISM m{mechanism, nullptr, 0};
  Bytes signature(256);
  for (auto _ : state) {
    CK_ULONG length = signature.size();
    if (C_SignInit(s, &m, key) != CKR_OK ||
        C_Sign(s, const_cast<uint8_t*>(kData.data()), kData.size(), signature.data(), &length) !=
            CKR_OK) {
      state.SkipWithError("signing failed");
      return;
    }
    benchmark::DoNotOptimize(signature.data());
  }
}

void opensslSign(benchmark::State& state, EVP_PKEY* key, const EVP_MD* md) {
  Bench& b = Bench::get();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  Bytes signature(256);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = signature.size();
    if (EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) != 1 ||
        EVP_DigestSign(ctx, signature.data(), &length, kData.data(), kData.size()) != 1) {
      state.SkipWithError("OpenSSL signing failed");
    }
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(signature.data());
  }
}

// The bare SKF signing call on the token's container: what the card and
// Pemberx cost without Halvex. RSA signs a SHA-256 DigestInfo of the data
// (hashed per iteration, as the module does); SM2 signs the SM3 digest
// with the signer's identity (Z value) computed on the host per iteration.
void BM_Skf_RSASignData(benchmark::State& state) {
  Bench& b = Bench::get();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  static constexpr uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  Bytes digestInfo(kSha256Prefix, kSha256Prefix + sizeof kSha256Prefix);
  digestInfo.resize(digestInfo.size() + 32);
  Bytes signature(256);
  for (auto _ : state) {
    unsigned int n = 0;
    EVP_Digest(kData.data(), kData.size(), digestInfo.data() + sizeof kSha256Prefix, &n, EVP_sha256(), nullptr);
    ULONG length = static_cast<ULONG>(signature.size());
    if (SKF_CALL(SKF_RSASignData, b.skfRsa.get(), digestInfo.data(), static_cast<ULONG>(digestInfo.size()),
                 signature.data(), &length) != SAR_OK) {
      state.SkipWithError("SKF_RSASignData failed");
      return;
    }
    benchmark::DoNotOptimize(signature.data());
  }
}

void BM_Skf_ECCSignData(benchmark::State& state) {
  Bench& b = Bench::get();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  Bytes digest(32);
  for (auto _ : state) {
    unsigned int n = 0;
    EVP_Digest(kData.data(), kData.size(), digest.data(), &n, EVP_sm3(), nullptr);
    ECCSIGNATUREBLOB signature{};
    if (SKF_CALL(SKF_ECCSignData, b.skfSm2.get(), digest.data(), static_cast<ULONG>(digest.size()),
                 &signature) != SAR_OK) {
      state.SkipWithError("SKF_ECCSignData failed");
      return;
    }
    benchmark::DoNotOptimize(&signature);
  }
}

// The same with the SM3 digest made on the token (SKF_DigestInit,
// SKF_DigestUpdate, SKF_DigestFinal), as CKM_SM3_ECSM2 makes it.
void BM_Skf_SM3DigestAndECCSignData(benchmark::State& state) {
  Bench& b = Bench::get();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  DEVHANDLE device = nullptr;
  halvex::SLOT_LIST* slot = nullptr;
  if (halvex::CII_GetSlotInfoBySlotId(2, &slot) == CKR_OK && slot->token) device = slot->token->device;
  Bytes digest(64);
  for (auto _ : state) {
    HANDLE hash = nullptr;
    ULONG length = static_cast<ULONG>(digest.size());
    ECCSIGNATUREBLOB signature{};
    if (SKF_CALL(SKF_DigestInit, device, SGD_SM3, nullptr, nullptr, 0, &hash) != SAR_OK ||
        SKF_CALL(SKF_DigestUpdate, hash, const_cast<uint8_t*>(kData.data()), static_cast<ULONG>(kData.size())) !=
            SAR_OK ||
        SKF_CALL(SKF_DigestFinal, hash, digest.data(), &length) != SAR_OK ||
        SKF_CALL(SKF_ECCSignData, b.skfSm2.get(), digest.data(), 32, &signature) != SAR_OK) {
      if (hash != nullptr) SKF_CALL(SKF_CloseHandle, hash);
      state.SkipWithError("the SKF digest or signature failed");
      return;
    }
    SKF_CALL(SKF_CloseHandle, hash);
    benchmark::DoNotOptimize(&signature);
  }
}

void BM_OpenSSL_RSA2048(benchmark::State& state) {
  opensslSign(state, Bench::get().opensslRsa, EVP_sha256());
}
void BM_Halvex_SoftToken_RSA2048(benchmark::State& state) {
  moduleSign(state, Bench::get().soft, Bench::get().softRsa, CKM_SHA256_RSA_PKCS);
}
void BM_Halvex_EmulatedToken_RSA2048(benchmark::State& state) {
  moduleSign(state, Bench::get().usb, Bench::get().tokenRsa, CKM_SHA256_RSA_PKCS);
}
void BM_OpenSSL_SM2(benchmark::State& state) { opensslSign(state, Bench::get().opensslSm2, EVP_sm3()); }
void BM_Halvex_EmulatedToken_SM2(benchmark::State& state) {
  moduleSign(state, Bench::get().usb, Bench::get().tokenSm2, CKM_SM3_ECSM2);
}
BENCHMARK(BM_OpenSSL_RSA2048);
BENCHMARK(BM_Halvex_SoftToken_RSA2048);
BENCHMARK(BM_Halvex_EmulatedToken_RSA2048);
BENCHMARK(BM_OpenSSL_SM2);
BENCHMARK(BM_Halvex_EmulatedToken_SM2);
BENCHMARK(BM_Skf_RSASignData);
BENCHMARK(BM_Skf_ECCSignData);
BENCHMARK(BM_Skf_SM3DigestAndECCSignData);

// The console report, and the signing rates as fractions of OpenSSL's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The mean of repetitions when there are some, else the one run.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "mean") means_[name] = run.GetAdjustedRealTime();
      } else {
        seconds_[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("software token RSA-2048", "BM_Halvex_SoftToken_RSA2048", "BM_OpenSSL_RSA2048");
    ratio("emulated token RSA-2048", "BM_Halvex_EmulatedToken_RSA2048", "BM_OpenSSL_RSA2048");
    ratio("emulated token SM2", "BM_Halvex_EmulatedToken_SM2", "BM_OpenSSL_SM2");
    share("RSA-2048", "BM_Halvex_EmulatedToken_RSA2048", "BM_Skf_RSASignData");
    share("SM2", "BM_Halvex_EmulatedToken_SM2", "BM_Skf_ECCSignData");
    share("SM2 (token SM3 in both)", "BM_Halvex_EmulatedToken_SM2", "BM_Skf_SM3DigestAndECCSignData");
  }

 private:
  void ratio(const char* what, const std::string& module, const std::string& openssl) {
    const auto time = [&](const std::string& name) {
      return means_.count(name) ? means_[name] : seconds_.count(name) ? seconds_[name] : 0.0;
    };
    if (time(module) <= 0 || time(openssl) <= 0) return;
    std::printf("%s: %.1f%% of OpenSSL's signing rate\n", what, 100.0 * time(openssl) / time(module));
  }
  void share(const char* what, const std::string& module, const std::string& skf) {
    const auto time = [&](const std::string& name) {
      return means_.count(name) ? means_[name] : seconds_.count(name) ? seconds_[name] : 0.0;
    };
    if (time(module) <= 0 || time(skf) <= 0) return;
    std::printf("emulated token %s: C_SignInit+C_Sign at %.1f%% of the bare SKF signing rate\n", what,
                100.0 * time(skf) / time(module));
  }
  std::map<std::string, double> seconds_, means_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  C_Finalize(nullptr);
  benchmark::Shutdown();
  return 0;
}
