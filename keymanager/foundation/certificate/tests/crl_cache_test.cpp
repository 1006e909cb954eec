// The CRL cache against a real slapd: downloads, the cache files, stale
// copies, forged CRLs, hostile names and unreachable servers.
#include "foundation/certificate/crl_cache.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/support/folders.h"
#include "foundation/testkit/test_ca.h"
#include "slapd_server.h"
#include "velk/certstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace tessmoor {
namespace {

using namespace testkit;

// Built once in SetUpTestSuite and deleted in TearDownTestSuite. The CAs, their files and the
// running slapd are shared by every test through f.
struct Fixtures {
  ScratchDir dir;
  uint16_t port = 0;
  // A second free loopback port with nothing listening on it; the "closed" leaf points its
  // distribution point here.
  uint16_t closedPort = 0;
  TestCa ca, forger, sm2;
  SlapdServer slapd;
};

Fixtures* f = nullptr;

std::string Url(uint16_t port, const std::string& cn) {
  return "ldap://127.0.0.1:" + std::to_string(port) + "/CN=" + cn +
         ",O=Test?certificateRevocationList?base?objectclass=cRLDistributionPoint";
}

// i2d_X509_CRL allocates the buffer itself when given a null target. A failed encoding yields
// empty bytes, which never equal a fixture file.
Bytes Der(X509_CRL* crl) {
  unsigned char* der = nullptr;
  const int length = i2d_X509_CRL(crl, &der);
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return out;
}

class CrlCache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    f = new Fixtures();
    f->port = FreeLoopbackPort();
    f->closedPort = FreeLoopbackPort();
    const std::string dir = f->dir.path();
    TestCa& ca = f->ca;
    ASSERT_TRUE(ca.Create(dir, "ca", "rsa", "/CN=Test CA/O=Test"));
    const std::string usage = "keyUsage=digitalSignature\n";
    ASSERT_TRUE(ca.Issue("leaf1", "/CN=leaf1", DistributionPointLine(Url(f->port, "CRL1")) + usage, "", "", "ec"));
    ASSERT_TRUE(ca.Issue("leaf2", "/CN=leaf2", DistributionPointLine(Url(f->port, "CRL1")) + usage, "", "", "ec"));
    ASSERT_TRUE(ca.Issue("fullonly", "/CN=fullonly", DistributionPointLine(Url(f->port, "FullOnly")), "", "", "ec"));
    ASSERT_TRUE(ca.Issue("forged", "/CN=forged", DistributionPointLine(Url(f->port, "Forged")), "", "", "ec"));
    // A CN of "..", which the cache must refuse as a folder or file name.
    ASSERT_TRUE(ca.Issue("hostile", "/CN=hostile", DistributionPointLine(Url(f->port, "..")), "", "", "ec"));
    ASSERT_TRUE(ca.Issue("closed", "/CN=closed", DistributionPointLine(Url(f->closedPort, "CRL1")), "", "", "ec"));
    ASSERT_TRUE(ca.Issue("nodp", "/CN=nodp", usage, "", "", "ec"));
    ASSERT_TRUE(ca.Issue("victim", "/CN=victim", usage, "", "", "ec"));
    ASSERT_TRUE(ca.Issue("revoked", "/CN=revoked", DistributionPointLine(Url(f->port, "CRL1")), "", "", "ec"));
    ASSERT_TRUE(ca.Issue("lately", "/CN=lately", DistributionPointLine(Url(f->port, "CRL1")), "", "", "ec"));
    // The order of steps sets the contents of each list. "old" lists nothing, "full" lists victim
    // and revoked, and only "delta" lists lately.
    ASSERT_TRUE(ca.GenCrl("old", 1));
    ASSERT_TRUE(ca.Revoke("victim"));
    ASSERT_TRUE(ca.Revoke("revoked"));
    ASSERT_TRUE(ca.GenCrl("full"));
    // Revoked after the full list: only the delta names it.
    ASSERT_TRUE(ca.Revoke("lately"));
    ASSERT_TRUE(ca.GenCrl("delta"));
    // Another key under the same name forges the authority's CRLs.
    ASSERT_TRUE(f->forger.Create(dir, "forger", "rsa", "/CN=Test CA/O=Test"));
    ASSERT_TRUE(f->forger.GenCrl("forged"));
    // An SM2 authority signs with the default identity.
    TestCa& sm2 = f->sm2;
    ASSERT_TRUE(sm2.Create(dir, "sm2", "sm2", "/CN=Test SM2 CA/O=Test"));
    ASSERT_TRUE(sm2.Issue("leaf", "/CN=sm2 leaf", DistributionPointLine(Url(f->port, "SM2CRL")) + usage));
    ASSERT_TRUE(sm2.GenCrl("full"));
    ASSERT_TRUE(sm2.GenCrl("delta"));

    // FullOnly has no delta attribute. Forged carries the forger's list under both attribute
    // names.
    const std::string ldif =
        "dn: CN=CRL1,O=Test\nobjectClass: cRLDistributionPoint\ncn: CRL1\n" +
        LdifBinary("certificateRevocationList", ca.File("full.der")) +
        LdifBinary("deltaRevocationList", ca.File("delta.der")) +
        "\ndn: CN=FullOnly,O=Test\nobjectClass: cRLDistributionPoint\ncn: FullOnly\n" +
        LdifBinary("certificateRevocationList", ca.File("full.der")) +
        "\ndn: CN=Forged,O=Test\nobjectClass: cRLDistributionPoint\ncn: Forged\n" +
        LdifBinary("certificateRevocationList", f->forger.File("forged.der")) +
        LdifBinary("deltaRevocationList", f->forger.File("forged.der")) +
        "\ndn: CN=SM2CRL,O=Test\nobjectClass: cRLDistributionPoint\ncn: SM2CRL\n" +
        LdifBinary("certificateRevocationList", sm2.File("full.der")) +
        LdifBinary("deltaRevocationList", sm2.File("delta.der"));
    // The server starts once for the whole suite; tests that stop it must restart it.
    ASSERT_TRUE(f->slapd.Start(dir + "/slapd", f->port, ldif)) << "slapd did not start; see " << dir << "/slapd";
  }

  static void TearDownTestSuite() {
    delete f;
    f = nullptr;
  }

  // Each test gets a new VELK_ROOT (root-1, root-2, and so on), so stores and caches start empty.
  // The cache paths are derived only after the variable is set.
  void SetUp() override {
    root_ = f->dir / ("root-" + std::to_string(++roots_));
    std::filesystem::create_directories(root_);
    setenv("VELK_ROOT", root_.c_str(), 1);
    // Both authorities are placed in ROOT, so the issuer search used by the cache can find them.
    Trust(f->ca.File("ca.der"));
    Trust(f->sm2.File("ca.der"));
    const auto temp = LocalFolderPath(GetUserTempFolder());
    ASSERT_TRUE(temp.has_value());
    cache_ = *temp + "/CRLCache";
    folder_ = cache_ + "/127.0.0.1";
  }

  // REPLACE_EXISTING lets the same root be trusted again without failing; the add call reports
  // success as 1.
  static void Trust(const Bytes& der) {
    const velk_cert_context* ctx = velk_cert_create(der.data(), static_cast<uint32_t>(der.size()));
    VELK_HCERTSTORE store = velk_cert_open_system_store("ROOT", 0);
    ASSERT_EQ(velk_cert_add_to_store(store, ctx, VELK_CERT_STORE_ADD_REPLACE_EXISTING, nullptr), 1);
    velk_cert_close_store(store);
    velk_cert_free(ctx);
  }

  // Frees its context on destruction. Load returns a prvalue, so the context is freed exactly
  // once.
  struct Ctx {
    const velk_cert_context* ctx;
    ~Ctx() { velk_cert_free(ctx); }
  };
  static Ctx Load(const Bytes& der) { return Ctx{velk_cert_create(der.data(), static_cast<uint32_t>(der.size()))}; }

  KeyManagerResult Init(CCertCRLHelper& helper, const std::string& leaf, TestCa* ca = nullptr) {
    // The context lives only for the Initialize call and is freed when Init returns.
    Ctx cert = Load((ca != nullptr ? *ca : f->ca).File(leaf + ".der"));
    return helper.Initialize(cert.ctx);
  }

  bool Exists(const std::string& path) const { return std::filesystem::exists(path); }

  std::string root_, cache_, folder_;
  static int roots_;
};

int CrlCache::roots_ = 0;

TEST_F(CrlCache, FullAndDeltaAreDownloadedAndCached) {
  CCertCRLHelper helper;
  ASSERT_EQ(Init(helper, "leaf1"), KMR_SUCCESS);
  // Cached files are named after the CN in a folder named after the server host: CRL1.crl and
  // CRL1_Delta.crl under 127.0.0.1.
  EXPECT_EQ(Der(helper.FullCrl()), f->ca.File("full.der"));
  EXPECT_EQ(Der(helper.DeltaCrl()), f->ca.File("delta.der"));
  EXPECT_EQ(ReadFile(folder_ + "/CRL1.crl"), f->ca.File("full.der"));
  EXPECT_EQ(ReadFile(folder_ + "/CRL1_Delta.crl"), f->ca.File("delta.der"));
  for (const std::string& path : {cache_, folder_}) {
    struct stat st{};
    // lstat does not follow links, so a link in place of either folder would fail the S_ISDIR
    // check.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
  }
  // Nothing but the two files (no temporaries left behind).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), std::filesystem::directory_iterator()), 2);
}

TEST_F(CrlCache, AFullListWithoutDeltaFailsButTheFullIsCached) {
  CCertCRLHelper helper;
  // With no delta list the call fails, yet the full list is still loaded and written to the cache.
  EXPECT_EQ(Init(helper, "fullonly"), KMR_FAILED);
  EXPECT_NE(helper.FullCrl(), nullptr);
  EXPECT_EQ(ReadFile(folder_ + "/FullOnly.crl"), f->ca.File("full.der"));
  EXPECT_FALSE(Exists(folder_ + "/FullOnly_Delta.crl"));
}

TEST_F(CrlCache, CachedCopiesServeWhileTheServerIsDownAndTwoCertificatesShareThem) {
  CCertCRLHelper first;
  ASSERT_EQ(Init(first, "leaf1"), KMR_SUCCESS);
  // leaf2 shares leaf1's CRL1 URL, so with the server stopped it must be served from leaf1's
  // cached files.
  f->slapd.Stop();
  CCertCRLHelper second;
  const KeyManagerResult result = Init(second, "leaf2");
  // The server is restarted before any assertion, so a failure here cannot leave later tests
  // without it.
  ASSERT_TRUE(f->slapd.Run());
  ASSERT_EQ(result, KMR_SUCCESS);
  EXPECT_EQ(Der(second.FullCrl()), f->ca.File("full.der"));
  EXPECT_EQ(Der(second.DeltaCrl()), f->ca.File("delta.der"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), std::filesystem::directory_iterator()), 2);
}

TEST_F(CrlCache, AStaleCopyIsFetchedAgain) {
  CCertCRLHelper warmup;
  ASSERT_EQ(Init(warmup, "leaf1"), KMR_SUCCESS);
  // The cached full list is an older one, good for an hour.
  ASSERT_TRUE(WriteFile(folder_ + "/CRL1.crl", f->ca.File("old.der")));
  CCertCRLHelper current;
  ASSERT_EQ(Init(current, "leaf1"), KMR_SUCCESS);
  EXPECT_EQ(Der(current.FullCrl()), f->ca.File("old.der"));  // still current: used as it is

  // A clock two hours ahead puts "old" past its next update, so the list is fetched again and the
  // cache file is replaced.
  CCertCRLHelper later([] { return SystemClockNow() + 2 * 3600; });
  ASSERT_EQ(Init(later, "leaf1"), KMR_SUCCESS);
  EXPECT_EQ(Der(later.FullCrl()), f->ca.File("full.der"));
  EXPECT_EQ(ReadFile(folder_ + "/CRL1.crl"), f->ca.File("full.der"));
}

TEST_F(CrlCache, ACrlSignedByAnotherKeyIsNeitherUsedNorCached) {
  CCertCRLHelper helper;
  // A list signed by another key is refused; it is neither returned nor written.
  EXPECT_EQ(Init(helper, "forged"), KMR_FAILED);
  EXPECT_EQ(helper.FullCrl(), nullptr);
  EXPECT_FALSE(Exists(folder_ + "/Forged.crl"));

  // A forged file in the cache is replaced by the genuine list.
  CCertCRLHelper warmup;
  ASSERT_EQ(Init(warmup, "leaf1"), KMR_SUCCESS);
  ASSERT_TRUE(WriteFile(folder_ + "/CRL1.crl", f->forger.File("forged.der")));
  CCertCRLHelper again;
  ASSERT_EQ(Init(again, "leaf1"), KMR_SUCCESS);
  EXPECT_EQ(Der(again.FullCrl()), f->ca.File("full.der"));
  EXPECT_EQ(ReadFile(folder_ + "/CRL1.crl"), f->ca.File("full.der"));
}

// Three refusals. "hostile" has a CN of "..", "nodp" has no distribution point, and leaf1 is run
// with VELK_ROOT pointing at an empty root, so its issuer cannot be found. The leaf1 case changes
// the environment, so it runs last, and the temp folder is recomputed after each prepare. Not even
// the CRLCache folder may appear.
TEST_F(CrlCache, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"hostile", [] {}},
      {"nodp", [] {}},
      // Without its issuer in the stores a certificate gets no lists.
      // (A root that is there: one that is not is no root of the user's own,
      // and its profile would be in the user's data folder.)
      {"leaf1",
       [] {
         std::filesystem::create_directories(f->dir / "empty-root");
         setenv("VELK_ROOT", (f->dir / "empty-root").c_str(), 1);
       }},
  };
  for (const Case& c : cases) {
    c.prepare();
    const auto temp = LocalFolderPath(GetUserTempFolder());
    CCertCRLHelper helper;
    EXPECT_EQ(Init(helper, c.name), KMR_FAILED) << c.name;
    EXPECT_FALSE(Exists(*temp + "/CRLCache")) << c.name;
  }
}

TEST_F(CrlCache, AClosedPortFails) {
  CCertCRLHelper helper;
  // Nothing listens on closedPort, so the download fails and no full list is loaded.
  EXPECT_EQ(Init(helper, "closed"), KMR_FAILED);
  EXPECT_EQ(helper.FullCrl(), nullptr);
}

TEST_F(CrlCache, Sm2ListsVerifyWithTheDefaultIdentity) {
  CCertCRLHelper helper;
  // The SM2 leaf is loaded from the SM2 authority's files, not the default RSA CA.
  ASSERT_EQ(Init(helper, "leaf", &f->sm2), KMR_SUCCESS);
  EXPECT_EQ(Der(helper.FullCrl()), f->sm2.File("full.der"));
  EXPECT_EQ(ReadFile(folder_ + "/SM2CRL_Delta.crl"), f->sm2.File("delta.der"));
}

TEST_F(CrlCache, ACertificateListedInTheFullOrTheDeltaListIsRevoked) {
  struct Case {
    const char* leaf;
    uint32_t status;
  } cases[] = {{"leaf1", 0}, {"revoked", CERT_STATUS_REVOKED}, {"lately", CERT_STATUS_REVOKED}};
  for (const Case& c : cases) {
    const Bytes der = f->ca.File(std::string(c.leaf) + ".der");
    CX509Certificate cert;
    ASSERT_EQ(cert.FromBuffer(der.data(), static_cast<uint32_t>(der.size())), KMR_SUCCESS);
    // The status starts at a value no case expects, so a call that leaves it unset fails the
    // check.
    uint32_t status = 0xDEAD;
    EXPECT_EQ(cert.get_ValidType(CERT_CHECK_TIME | CERT_CHECK_CRL, &status), KMR_SUCCESS) << c.leaf;
    // "lately" appears only in the delta list, so its row passes only if the delta is consulted
    // too.
    EXPECT_EQ(status, c.status) << c.leaf;
  }
}

TEST_F(CrlCache, ACacheFolderThatIsALinkIsRefused) {
  std::filesystem::create_directories(cache_);
  const std::string elsewhere = f->dir / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The host folder is replaced by a link to another directory. Initialisation must fail, and
  // nothing may be written through the link.
  std::filesystem::create_directory_symlink(elsewhere, folder_);
  CCertCRLHelper helper;
  EXPECT_NE(Init(helper, "leaf1"), KMR_SUCCESS);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

}  // namespace
}  // namespace tessmoor
