// personal_store_bench: listing the authority's software certificates of
// the personal store, as the certificate enumerator does for a page
// (EnumCert with the store's bit: issuer "VELK", provider "Microsoft"), with
// 100 and 1,000 certificates stored; the time per certificate is the
// figure to read ("per_certificate" in the counters).
//
// The store lives in a fresh system root of its own (VELK_ROOT); nothing
// else is needed. Run by hand from the build folder:
//   cmake --build build --target personal_store_bench
//   build/bench/personal_store_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cert_maker.h"
#include "foundation/certificate/certificate_store.h"
#include "velk/certstore.h"

namespace {

constexpr char kSoftwareProvider[] = "Microsoft Enhanced Cryptographic Provider v1.0";

// A system root with `count` certificates of the authority in the personal
// store, each with a software key-provider property; made once per count.
class StoredCertificates {
 public:
  explicit StoredCertificates(int count) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-store-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    setenv("VELK_ROOT", root_.c_str(), 1);
    VELK_HCERTSTORE store = velk_cert_open_system_store("MY", VELK_CERT_SYSTEM_STORE_CURRENT_USER);
    if (store == nullptr) return;
    const std::u16string provider(kSoftwareProvider, kSoftwareProvider + sizeof kSoftwareProvider - 1);
    for (int i = 0; i < count; ++i) {
      script_test::CertSpec spec;
      spec.serial = 0x1000 + i;
      spec.keyUsage = i % 2 == 0 ? "digitalSignature" : "keyEncipherment,dataEncipherment";
      spec.subject = {{"CN", "Holder " + std::to_string(i)}};
      const script_test::Bytes der = script_test::MakeCert(spec);
      const velk_cert_context* ctx = velk_cert_create(der.data(), static_cast<uint32_t>(der.size()));
      if (ctx == nullptr) continue;
      const std::u16string container = u"box" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
      const velk_cert_key_prov_info info{reinterpret_cast<const uint16_t*>(container.c_str()),
                                         reinterpret_cast<const uint16_t*>(provider.c_str()), 1, 0,
                                         VELK_AT_KEYEXCHANGE};
      velk_cert_set_property(ctx, VELK_CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
      if (velk_cert_add_to_store(store, ctx, VELK_CERT_STORE_ADD_REPLACE_EXISTING, nullptr) == 1) ++stored_;
      velk_cert_free(ctx);
    }
    velk_cert_close_store(store);
  }
  ~StoredCertificates() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  StoredCertificates(const StoredCertificates&) = delete;
  StoredCertificates& operator=(const StoredCertificates&) = delete;

  int stored() const { return stored_; }

 private:
  std::string root_;
  int stored_ = 0;
};

void BM_ListAuthorityCertificates(benchmark::State& state) {
  const StoredCertificates stored(static_cast<int>(state.range(0)));
  if (stored.stored() != state.range(0)) {
    state.SkipWithError("the certificates could not be stored");
    return;
  }
  size_t listed = 0;
  for (auto _ : state) {
    tessmoor::CCertificateStore store;
    if (store.Open(tessmoor::CERT_STORE_KIND_READ_ONLY, tessmoor::kPersonalStore) != 0) {
      state.SkipWithError("the personal store did not open");
      return;
    }
    std::vector<std::unique_ptr<tessmoor::CX509Certificate>> found;
    if (store.GetCertificateList(0, 0, u"VELK", u"Microsoft", found) != 0) {
      state.SkipWithError("the listing failed");
      return;
    }
    listed = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  if (listed != static_cast<size_t>(state.range(0))) state.SkipWithError("not every certificate was listed");
  state.counters["per_certificate"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate |
                                                                  benchmark::Counter::kInvert);
}
BENCHMARK(BM_ListAuthorityCertificates)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
