// The certificate enumerator over the personal store: the authority's
// software certificates only, the key filters, binding by get_Item, and
// what bound objects answer after the next enumeration or the
// enumerator's end.
#include <gtest/gtest.h>

#include <set>

#include "cert_maker.h"
#include "devices/device_manager.h"
#include "app/script/script_session.h"
#include "page_calls.h"
#include "script_fixture.h"
#include "velk/certstore.h"

namespace {

using namespace script_test;
using velk::ComPtr;
using velk::Variant;

// The error codes the scripting objects answer with, by the names these tests give them.
constexpr HRESULT kUnbound = static_cast<HRESULT>(0x8100000Bu);
constexpr HRESULT kBadArgument = static_cast<HRESULT>(0x81000004u);
constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x81000005u);
constexpr char kSoftwareProvider[] = "Microsoft Enhanced Cryptographic Provider v1.0";

// Adds der to the personal store, with a key-provider property when
// provider is given.
void Store(const Bytes& der, const char* provider, const char* container = "box") {
  // The context is freed at the end; the store keeps its own copy.
  const velk_cert_context* ctx = velk_cert_create(der.data(), static_cast<uint32_t>(der.size()));
  ASSERT_NE(ctx, nullptr);
  // The key-provider property decides the listing: the software provider is listed, another
  // provider or none is not, as SetUp's certificates show.
  if (provider != nullptr) {
    const std::u16string p = velk::Utf8ToUtf16(provider);
    const std::u16string c = velk::Utf8ToUtf16(container);
    const velk_cert_key_prov_info info{reinterpret_cast<const uint16_t*>(c.c_str()),
                                       reinterpret_cast<const uint16_t*>(p.c_str()), 1, 0, VELK_AT_KEYEXCHANGE};
    ASSERT_EQ(velk_cert_set_property(ctx, VELK_CERT_KEY_PROV_INFO_PROP_ID, 0, &info), 1);
  }
  VELK_HCERTSTORE store = velk_cert_open_system_store("MY", VELK_CERT_SYSTEM_STORE_CURRENT_USER);
  ASSERT_NE(store, nullptr);
  // Replacing an existing copy lets the same certificate be stored again without failing.
  EXPECT_EQ(velk_cert_add_to_store(store, ctx, VELK_CERT_STORE_ADD_REPLACE_EXISTING, nullptr), 1);
  velk_cert_close_store(store);
  velk_cert_free(ctx);
}

// Builds a certificate spec with the given serial, key type and key-usage line, and by default the
// authority's issuer that the enumerator lists.
CertSpec Spec(long serial, bool sm2, const char* usage, Pairs issuer = {{"O", "VELK Test CA"}}) {
  CertSpec s;
  s.serial = serial;
  s.sm2 = sm2;
  s.keyUsage = usage;
  s.issuer = std::move(issuer);
  return s;
}

// Each test starts with six certificates in the personal store, three of which the enumerator
// lists.
class CertificateEnumStore : public FreshRoot {
 protected:
  void SetUp() override {
    FreshRoot::SetUp();
    // The authority's software certificates: RSA signing, RSA exchange, SM2 signing.
    Store(MakeCert(Spec(0x101, false, "digitalSignature")), kSoftwareProvider);
    Store(MakeCert(Spec(0x102, false, "keyEncipherment,dataEncipherment")), kSoftwareProvider);
    Store(MakeCert(Spec(0x103, true, "digitalSignature")), kSoftwareProvider);
    // Not listed: another issuer, a token's provider, no provider at all.
    Store(MakeCert(Spec(0x201, false, "digitalSignature", {{"O", "Elsewhere"}})), kSoftwareProvider);
    Store(MakeCert(Spec(0x202, false, "digitalSignature")), "LQT Corvane CSP");
    // Stored with no key-provider property at all.
    Store(MakeCert(Spec(0x203, false, "digitalSignature")), nullptr);
  }
  void TearDown() override {
    // Releases the process's device manager before the base teardown.
    tessmoor::CDeviceManager::ReleaseInstance();
    FreshRoot::TearDown();
  }

  // The serial numbers the enumerator collected, by binding each.
  std::set<std::string> Collected(IDispatch* enumerator) {
    std::set<std::string> serials;
    const Answer count = Call(enumerator, u"Count");
    EXPECT_EQ(count.hr, S_OK);
    // Count is read once; each index is bound into a fresh certificate object and its SN read, so
    // serial 0x101 shows as "0101".
    for (ULONG i = 0; i < count.Number(); ++i) {
      ComPtr<IDispatch> cert = New(count_, "VELKCertificate");
      EXPECT_EQ(Call(enumerator, u"get_Item", {Variant::UInt32(i), Variant::Object(cert.get())}).hr, S_OK);
      serials.insert(Call(cert.get(), u"SN").Text());
    }
    return serials;
  }

  velk::ObjectCount count_;
};

TEST_F(CertificateEnumStore, FiltersByKeyTypeAndUsage) {
  ComPtr<IDispatch> enumerator = New(count_, "VELKCertificateEnum");
  struct Case {
    ULONG flags, alg, usage;
    std::set<std::string> serials;
  };
  // Fields are flags, alg, usage and expected serials; the index is 0xFFFFFFFF throughout. As the
  // cases show, alg 1 keeps RSA (0101, 0102) and 2 keeps SM2 (0103); usage 1 keeps signing
  // certificates (0101, 0103) and 2 the exchange one (0102). Flags 0x101 keep only a low byte of
  // 1, so with no token nothing is listed.
  const Case cases[] = {
      {2, 0, 0, {"0101", "0102", "0103"}},
      {2, 1, 0, {"0101", "0102"}},
      {2, 2, 0, {"0103"}},
      {2, 0, 1, {"0101", "0103"}},
      {2, 1, 2, {"0102"}},
      {2, 2, 2, {}},
      // 0 means both sources; only the low byte of the flags counts. No
      // token is there.
      {0, 0, 0, {"0101", "0102", "0103"}},
      {0x100, 0, 0, {"0101", "0102", "0103"}},
      {0x101, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flags " << c.flags << " alg " << c.alg << " usage " << c.usage);
    EXPECT_EQ(Call(enumerator.get(), u"EnumCert",
                   {Variant::UInt32(c.flags), Variant::UInt32(0xFFFFFFFF), Variant::UInt32(c.alg),
                    Variant::UInt32(c.usage)})
                  .hr,
              S_OK);
    // Each EnumCert replaces the previous collection, so Count matches this case alone.
    EXPECT_EQ(Call(enumerator.get(), u"Count").Number(), c.serials.size());
    EXPECT_EQ(Collected(enumerator.get()), c.serials);
  }
}

TEST_F(CertificateEnumStore, ItemsAndTheirLives) {
  ComPtr<IDispatch> enumerator = New(count_, "VELKCertificateEnum");
  // Flags 2, alg 1 and usage 1 leave only 0101; an extra fifth argument does not make the call
  // fail.
  ASSERT_EQ(Call(enumerator.get(), u"EnumCert",
                 {Variant::UInt32(2), Variant::UInt32(0), Variant::UInt32(1), Variant::UInt32(1), Variant::UInt32(9)})
                .hr,
            S_OK);
  ASSERT_EQ(Call(enumerator.get(), u"Count").Number(), 1u);

  ComPtr<IDispatch> cert = New(count_, "VELKCertificate");
  // Index 1 is past the one certificate, and a null object cannot be bound; both are refused.
  EXPECT_EQ(Call(enumerator.get(), u"get_Item", {Variant::UInt32(1), Variant::Object(cert.get())}).hr, kBadArgument);
  EXPECT_EQ(Call(enumerator.get(), u"get_Item", {Variant::UInt32(0), Variant::Object(nullptr)}).hr, kBadArgument);
  ASSERT_EQ(Call(enumerator.get(), u"get_Item", {Variant::UInt32(0), Variant::Object(cert.get())}).hr, S_OK);
  EXPECT_EQ(Call(cert.get(), u"SN").Text(), "0101");
  EXPECT_EQ(Call(cert.get(), u"Container").Text(), "box");
  const Answer index = Call(cert.get(), u"DevIndex");
  EXPECT_EQ(index.hr, S_OK);
  // A store certificate belongs to no device, so its index is -1.
  EXPECT_EQ(index.value->intVal, -1);
  // A store certificate is not the page's to take out of the store.
  EXPECT_EQ(Call(cert.get(), u"UnregistFromIE").hr, kNotSupported);
  EXPECT_EQ(Call(cert.get(), u"IsRegisted").value->boolVal, VARIANT_TRUE);

  // get_Item into an object of another class: its own SetObject refuses the
  // handle, the enumerator still answers 0.
  ComPtr<IDispatch> device = New(count_, "VELKDevice");
  // The enumerator reports success even though the device object refuses the handle.
  EXPECT_EQ(Call(enumerator.get(), u"get_Item", {Variant::UInt32(0), Variant::Object(device.get())}).hr, S_OK);

  // The next enumeration lets the store certificates go.
  const ULONG handle = HandleOf(cert.get());
  ASSERT_EQ(Call(enumerator.get(), u"EnumCert",
                 {Variant::UInt32(2), Variant::UInt32(0), Variant::UInt32(0), Variant::UInt32(0)})
                .hr,
            S_OK);
  EXPECT_EQ(Call(cert.get(), u"SN").hr, kUnbound);
  ComPtr<IDispatch> late = New(count_, "VELKCertificate");
  // A fresh object cannot bind the old handle either.
  EXPECT_EQ(Call(late.get(), u"SetCertObj", {Variant::UInt32(handle)}).hr, kBadArgument);

  // So does the enumerator's end.
  ASSERT_EQ(Call(enumerator.get(), u"get_Item", {Variant::UInt32(2), Variant::Object(cert.get())}).hr, S_OK);
  const std::string serial = Call(cert.get(), u"SN").Text();
  EXPECT_TRUE(serial == "0101" || serial == "0102" || serial == "0103") << serial;
  enumerator.reset();
  EXPECT_EQ(Call(cert.get(), u"SN").hr, kUnbound);
  // The enumerator's release unbinds store certificates it handed out and clears their handle to
  // 0.
  EXPECT_EQ(HandleOf(cert.get()), 0u);
}

// The collection's handles are its page session's: get_Item binds an
// object of that session only, and the session's end ends the handles.
TEST_F(CertificateEnumStore, ItemsBindOnlyInTheEnumeratorsSession) {
  // The third argument puts the enumerator in page session 1.
  ComPtr<IDispatch> enumerator = New(count_, "VELKCertificateEnum", 1);
  ASSERT_EQ(Call(enumerator.get(), u"EnumCert",
                 {Variant::UInt32(2), Variant::UInt32(0), Variant::UInt32(1), Variant::UInt32(1)})
                .hr,
            S_OK);
  ASSERT_EQ(Call(enumerator.get(), u"Count").Number(), 1u);
  ComPtr<IDispatch> stranger = New(count_, "VELKCertificate", 2);
  // get_Item still answers S_OK for an object of session 2, but the object stays unbound.
  EXPECT_EQ(Call(enumerator.get(), u"get_Item", {Variant::UInt32(0), Variant::Object(stranger.get())}).hr, S_OK);
  EXPECT_EQ(Call(stranger.get(), u"SN").hr, kUnbound);
  ComPtr<IDispatch> own = New(count_, "VELKCertificate", 1);
  ASSERT_EQ(Call(enumerator.get(), u"get_Item", {Variant::UInt32(0), Variant::Object(own.get())}).hr, S_OK);
  EXPECT_EQ(Call(own.get(), u"SN").Text(), "0101");

  // Ending session 1 ends the collection's handles while the enumerator is still held.
  tessmoor::script::EndSession(1);
  ComPtr<IDispatch> late = New(count_, "VELKCertificate", 1);
  EXPECT_EQ(Call(enumerator.get(), u"get_Item", {Variant::UInt32(0), Variant::Object(late.get())}).hr, S_OK);
  EXPECT_EQ(Call(late.get(), u"SN").hr, kUnbound);
  // Ends session 2 as well, so nothing kept for it outlives the test.
  tessmoor::script::EndSession(2);
}

TEST_F(CertificateEnumStore, AnEmptyStoreGivesAnEmptyCollection) {
  VELK_HCERTSTORE store = velk_cert_open_system_store("MY", VELK_CERT_SYSTEM_STORE_CURRENT_USER);
  ASSERT_NE(store, nullptr);
  // Each pass asks for the first certificate again, since the previous one was just deleted.
  for (const velk_cert_context* c = velk_cert_enum(store, nullptr); c != nullptr; c = velk_cert_enum(store, nullptr)) {
    ASSERT_EQ(velk_cert_delete_from_store(c), 1);
  }
  velk_cert_close_store(store);
  ComPtr<IDispatch> enumerator = New(count_, "VELKCertificateEnum");
  // An empty store is not an error: EnumCert succeeds and the collection is empty.
  EXPECT_EQ(Call(enumerator.get(), u"EnumCert",
                 {Variant::UInt32(2), Variant::UInt32(0), Variant::UInt32(0), Variant::UInt32(0)})
                .hr,
            S_OK);
  EXPECT_EQ(Call(enumerator.get(), u"Count").Number(), 0u);
}

}  // namespace
