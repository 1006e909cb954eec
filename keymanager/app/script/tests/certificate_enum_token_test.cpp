// The certificate enumerator over an emulated token that the process's
// device manager lists (libhalvex.so and libpemberx.so over libpcsc-sim):
// the token's certificates with their filters and device index, the
// registration of exactly the token's certificate, and certificate objects
// held across a forced refresh of the device list and the token's removal.
#include "devices/tests/manager_fixture.h"

#include <set>

#include "foundation/support/base64.h"
#include "page_calls.h"

namespace {

using namespace tessmoor;
using namespace tessmoor::testing;
using script_test::Answer;
using script_test::Call;
using script_test::HandleOf;
using script_test::New;
using velk::ComPtr;
using velk::Variant;

constexpr HRESULT kUnbound = static_cast<HRESULT>(0x8100000Bu);
constexpr HRESULT kCertificateNotFound = static_cast<HRESULT>(0x81000016u);

class CertificateEnumToken : public ManagerTest {
 protected:
  void TearDown() override {
    CDeviceManager::ReleaseInstance();
    ManagerTest::TearDown();
  }
  HRESULT Enum(IDispatch* enumerator, ULONG flags, ULONG index, ULONG alg, ULONG usage) {
    return Call(enumerator, u"EnumCert",
                {Variant::UInt32(flags), Variant::UInt32(index), Variant::UInt32(alg), Variant::UInt32(usage)})
        .hr;
  }
  ComPtr<IDispatch> Item(IDispatch* enumerator, ULONG index) {
    ComPtr<IDispatch> cert = New(count_, "VELKCertificate");
    EXPECT_EQ(Call(enumerator, u"get_Item", {Variant::UInt32(index), Variant::Object(cert.get())}).hr, S_OK);
    return cert;
  }
  // The Base64 certificates collected.
  std::set<std::string> Collected(IDispatch* enumerator) {
    std::set<std::string> found;
    const ULONG n = Call(enumerator, u"Count").Number();
    for (ULONG i = 0; i < n; ++i) found.insert(Call(Item(enumerator, i).get(), u"ToString").Text());
    return found;
  }
  std::string B64(const std::string& name) const { return Base64Encode(Der(name)); }

  velk::ObjectCount count_;
};

TEST_F(CertificateEnumToken, TheTokensCertificatesWithFilters) {
  RsaContainer("RSABOX");
  Sm2Container("SM2BOX");
  ASSERT_NO_FATAL_FAILURE(StartProcessManager(SDK_TYPE_SKF));
  ComPtr<IDispatch> enumerator = New(count_, "VELKCertificateEnum");
  struct Case {
    ULONG flags, index, alg, usage;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {1, 0xFFFFFFFF, 0, 0, {"RSABOX", "SM2BOX"}},
      {1, 0, 0, 0, {"RSABOX", "SM2BOX"}},
      {1, 5, 0, 0, {}},
      {1, 0xFFFFFFFF, 1, 0, {"RSABOX"}},
      {1, 0xFFFFFFFF, 2, 0, {"SM2BOX"}},
      {1, 0xFFFFFFFF, 0, 1, {"RSABOX", "SM2BOX"}},
      {1, 0xFFFFFFFF, 0, 2, {}},
      // Both sources: the token's RSA certificate is in the personal store
      // under the token's provider, which is no software certificate.
      {0, 0xFFFFFFFF, 0, 0, {"RSABOX", "SM2BOX"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flags " << c.flags << " index " << c.index << " alg " << c.alg << " usage "
                                    << c.usage);
    EXPECT_EQ(Enum(enumerator.get(), c.flags, c.index, c.alg, c.usage), S_OK);
    std::set<std::string> expected;
    for (const std::string& name : c.names) expected.insert(B64(name));
    EXPECT_EQ(Collected(enumerator.get()), expected);
  }
  ASSERT_EQ(Enum(enumerator.get(), 1, 0xFFFFFFFF, 2, 0), S_OK);
  ComPtr<IDispatch> cert = Item(enumerator.get(), 0);
  const Answer index = Call(cert.get(), u"DevIndex");
  EXPECT_EQ(index.hr, S_OK);
  EXPECT_EQ(index.value->intVal, 0);
  EXPECT_EQ(Call(cert.get(), u"KeyType").Number(), 2u);
  EXPECT_EQ(Call(cert.get(), u"get_UserNode", {Variant::Text("CN")}).Text(), "SM2BOX");
}

// Unregistering removes exactly the token's certificate, not another
// certificate over the same key; registering puts it back.
TEST_F(CertificateEnumToken, RegistrationTouchesOnlyTheTokensOwnCertificate) {
  RsaContainer("RSABOX");
  std::filesystem::copy_file(dir_ / "RSABOX.pub.pem", dir_ / "RSATWIN.pub.pem");
  ASSERT_TRUE(Issue("RSATWIN"));
  const Bytes rsa = Der("RSABOX");
  const Bytes twin = Der("RSATWIN");
  ASSERT_NO_FATAL_FAILURE(StartProcessManager(SDK_TYPE_SKF));
  ASSERT_EQ(PersonalStore(), std::set<Bytes>{rsa});
  {
    const velk_cert_context* ctx = velk_cert_create(twin.data(), static_cast<uint32_t>(twin.size()));
    VELK_HCERTSTORE store = velk_cert_open_system_store("MY", VELK_CERT_SYSTEM_STORE_CURRENT_USER);
    ASSERT_EQ(velk_cert_add_to_store(store, ctx, VELK_CERT_STORE_ADD_REPLACE_EXISTING, nullptr), 1);
    velk_cert_close_store(store);
    velk_cert_free(ctx);
  }

  ComPtr<IDispatch> enumerator = New(count_, "VELKCertificateEnum");
  ASSERT_EQ(Enum(enumerator.get(), 1, 0xFFFFFFFF, 1, 0), S_OK);
  ComPtr<IDispatch> cert = Item(enumerator.get(), 0);
  EXPECT_EQ(Call(cert.get(), u"IsRegisted").value->boolVal, VARIANT_TRUE);
  EXPECT_EQ(Call(cert.get(), u"UnregistFromIE").hr, S_OK);
  EXPECT_EQ(PersonalStore(), std::set<Bytes>{twin});
  EXPECT_EQ(Call(cert.get(), u"IsRegisted").value->boolVal, VARIANT_FALSE);
  EXPECT_EQ(Call(cert.get(), u"UnregistFromIE").hr, kCertificateNotFound);
  EXPECT_EQ(PersonalStore(), std::set<Bytes>{twin});
  EXPECT_EQ(Call(cert.get(), u"RegistToIE").hr, S_OK);
  EXPECT_EQ(PersonalStore(), (std::set<Bytes>{rsa, twin}));
  EXPECT_EQ(StoredKeyProviders().count(std::string(kCspName) + "|RSABOX"), 1u);
}

// A certificate object holds its token certificate across a forced
// refresh of the device list: the token still holds the certificate, so
// the object goes on answering, as does what the enumerator collected. The
// enumerator's end leaves token certificates alone; the token's removal
// does not.
TEST_F(CertificateEnumToken, ARefreshWhileACertificateObjectIsHeld) {
  RsaContainer("RSABOX");
  ASSERT_NO_FATAL_FAILURE(StartProcessManager(SDK_TYPE_PKCS11));
  ComPtr<IDispatch> enumerator = New(count_, "VELKCertificateEnum");
  ASSERT_EQ(Enum(enumerator.get(), 1, 0xFFFFFFFF, 0, 0), S_OK);
  ASSERT_EQ(Call(enumerator.get(), u"Count").Number(), 1u);
  ComPtr<IDispatch> held = Item(enumerator.get(), 0);
  const std::string serial = Call(held.get(), u"SN").Text();
  ASSERT_FALSE(serial.empty());
  const uint32_t handle = HandleOf(held.get());
  ASSERT_NE(handle, 0u);

  ASSERT_EQ(CDeviceManager::GetInstance()->EnumDevices(kKeyManagerRegistryPath, 1), 0u);
  ASSERT_EQ(CDeviceManager::GetInstance()->GetDeviceCount(), 1u);
  EXPECT_EQ(Call(held.get(), u"SN").Text(), serial);
  EXPECT_EQ(Call(held.get(), u"ToString").Text(), B64("RSABOX"));
  EXPECT_EQ(HandleOf(held.get()), handle);
  EXPECT_EQ(Call(enumerator.get(), u"Count").Number(), 1u);
  ComPtr<IDispatch> again = Item(enumerator.get(), 0);
  EXPECT_EQ(Call(again.get(), u"SN").Text(), serial);

  ASSERT_EQ(Enum(enumerator.get(), 1, 0xFFFFFFFF, 0, 0), S_OK);
  ComPtr<IDispatch> fresh = Item(enumerator.get(), 0);
  EXPECT_EQ(Call(fresh.get(), u"SN").Text(), serial);
  enumerator.reset();
  EXPECT_EQ(Call(fresh.get(), u"SN").Text(), serial) << "a token's certificate is the token's, not the enumerator's";

  const size_t before = first_->Count();
  ASSERT_TRUE(sim_.remove(kReader));
  ASSERT_TRUE(first_->WaitFor(before + 1, kEventBound));
  EXPECT_EQ(Call(fresh.get(), u"SN").hr, kUnbound);
  EXPECT_EQ(Call(held.get(), u"SN").hr, kUnbound);
  EXPECT_EQ(HandleOf(held.get()), 0u);
}

}  // namespace
