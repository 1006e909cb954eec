// System stores in the registry: layout, enumeration, properties kept by an
// add, replace, delete, user and machine views, refusals, issuer search.
#include "registry_fixture.h"
#include "test_certs.h"
#include "velk/certstore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

using namespace certtest;
using regtest::inChild;

// Passed to inChild and dataHomeFor as the identity of the unprivileged child in the machine-store
// test.
constexpr int kNobody = 65534;

struct CertFree {
  void operator()(const velk_cert_context* c) const { velk_cert_free(c); }
};
using CertPtr = std::unique_ptr<const velk_cert_context, CertFree>;

struct StoreClose {
  void operator()(velk_cert_store* s) const { velk_cert_close_store(s); }
};
using StorePtr = std::unique_ptr<velk_cert_store, StoreClose>;

std::string ThumbprintOf(const Bytes& der);

// Gives an empty CertPtr when the DER is rejected.
CertPtr create(const Bytes& der) { return CertPtr(velk_cert_create(der.data(), static_cast<uint32_t>(der.size()))); }

// Copies the encoding so the result stays usable after the context is released.
Bytes encoded(const velk_cert_context* ctx) {
  uint32_t size = 0;
  const uint8_t* p = velk_cert_encoded(ctx, &size);
  return Bytes(p, p + size);
}

// The 20-byte buffer holds a SHA-1 digest. An empty string means the property could not be read,
// and the empty separator joins the hex digits together, as the registry path needs.
std::string thumbprint(const velk_cert_context* ctx) {
  uint8_t digest[20];
  uint32_t size = sizeof digest;
  if (velk_cert_get_property(ctx, VELK_CERT_SHA1_HASH_PROP_ID, digest, &size) != 1) return {};
  return Hex(Bytes(digest, digest + size), "");
}

// Returns marker strings instead of failing, so a missing or unreadable property shows up as a
// mismatch in the comparison.
std::u16string container(const velk_cert_context* ctx) {
  uint32_t size = 0;
  if (velk_cert_get_property(ctx, VELK_CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) != 1) return u"<none>";
  std::vector<uint8_t> buffer(size);
  if (velk_cert_get_property(ctx, VELK_CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size) != 1) return u"<error>";
  velk_cert_key_prov_info info;
  std::memcpy(&info, buffer.data(), sizeof info);
  std::u16string s;
  for (const uint16_t* t = info.container_name; *t != 0; ++t) s.push_back(static_cast<char16_t>(*t));
  return s;
}

void setContainer(const velk_cert_context* ctx, const std::u16string& name) {
  std::vector<uint16_t> text(name.begin(), name.end());
  text.push_back(0);
  const uint16_t provider[] = {'P', 0};
  velk_cert_key_prov_info info{text.data(), provider, 1, 0, VELK_AT_SIGNATURE};
  // An ASSERT inside a void helper ends only this helper, not the calling test.
  ASSERT_EQ(velk_cert_set_property(ctx, VELK_CERT_KEY_PROV_INFO_PROP_ID, 0, &info), 1);
}

// The DER of every certificate the store lists, in order.
std::vector<Bytes> list(velk_cert_store* store) {
  std::vector<Bytes> out;
  const velk_cert_context* ctx = nullptr;
  while ((ctx = velk_cert_enum(store, ctx)) != nullptr) out.push_back(encoded(ctx));
  // After the loop the last error must be not-found, which separates a normal end of the walk from
  // a failure.
  EXPECT_EQ(velk_get_last_error(), VELK_CRYPT_E_NOT_FOUND);
  return out;
}

std::string ThumbprintOf(const Bytes& der) {
  CertPtr ctx = create(der);
  return thumbprint(ctx.get());
}

// Adds with replace-existing and returns the API's result: 1 on success, 0 on failure.
int add(velk_cert_store* store, const Bytes& der) {
  CertPtr ctx = create(der);
  return velk_cert_add_to_store(store, ctx.get(), VELK_CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
}

class CertStore : public regtest::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // Both certificates share key_ but differ in their fields, so they have different thumbprints.
    key_ = NewKey();
    certA_ = MakeCert({"A", "A", key_.get(), nullptr, 1});
    certB_ = MakeCert({"B", "B", key_.get(), nullptr, 2});
  }

  KeyPtr key_;
  Bytes certA_, certB_;
};

TEST_F(CertStore, AddKeepsThePropertiesInOneBlobUnderTheThumbprint) {
  // The lowercase name works because Open uppercases it before checking.
  StorePtr my(velk_cert_open_system_store("my", VELK_CERT_SYSTEM_STORE_CURRENT_USER));
  ASSERT_NE(my, nullptr);
  CertPtr a = create(certA_);
  setContainer(a.get(), u"container-1");
  const velk_cert_context* added = nullptr;
  ASSERT_EQ(velk_cert_add_to_store(my.get(), a.get(), VELK_CERT_STORE_ADD_REPLACE_EXISTING, &added), 1);
  CertPtr addedOwner(added);
  EXPECT_EQ(encoded(added), certA_);
  EXPECT_EQ(container(added), u"container-1");

  // Where Windows keeps it: one binary value, the property list.
  const std::string path = "Software\\Microsoft\\SystemCertificates\\MY\\Certificates\\" + thumbprint(a.get());
  const regtest::Read blob = regtest::readAt(VELK_HKEY_CURRENT_USER, path.c_str(), "Blob");
  ASSERT_EQ(blob.err, VELK_ERROR_SUCCESS);
  EXPECT_EQ(blob.type, static_cast<uint32_t>(VELK_REG_BINARY));
  ASSERT_GE(blob.data.size(), 12u);
  EXPECT_EQ(blob.data[0], 2);  // the key-provider record first, then the DER
  // The certificate's DER forms the last bytes of the blob.
  const Bytes tail(blob.data.end() - static_cast<long>(certA_.size()), blob.data.end());
  EXPECT_EQ(tail, certA_);

  // A new handle reads it back with its property.
  StorePtr again(velk_cert_open_system_store("MY", 0));
  const velk_cert_context* first = velk_cert_enum(again.get(), nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(encoded(first), certA_);
  EXPECT_EQ(container(first), u"container-1");
  // Continuing after the only certificate ends the walk with not-found.
  EXPECT_EQ(velk_cert_enum(again.get(), first), nullptr);
  EXPECT_EQ(velk_get_last_error(), VELK_CRYPT_E_NOT_FOUND);
}

TEST_F(CertStore, ReplaceKeepsTheNewPropertiesAndDeleteRemoves) {
  StorePtr my(velk_cert_open_system_store("MY", 0));
  CertPtr a = create(certA_);
  setContainer(a.get(), u"old");
  ASSERT_EQ(velk_cert_add_to_store(my.get(), a.get(), VELK_CERT_STORE_ADD_REPLACE_EXISTING, nullptr), 1);
  setContainer(a.get(), u"new");
  // Adding again with replace-existing rewrites the Blob under the same thumbprint, so only the
  // newer property survives.
  ASSERT_EQ(velk_cert_add_to_store(my.get(), a.get(), VELK_CERT_STORE_ADD_REPLACE_EXISTING, nullptr), 1);
  ASSERT_EQ(add(my.get(), certB_), 1);

  std::vector<std::u16string> containers;
  const velk_cert_context* ctx = nullptr;
  const velk_cert_context* toDelete = nullptr;
  while ((ctx = velk_cert_enum(my.get(), ctx)) != nullptr) {
    containers.push_back(container(ctx));
    // A duplicate is taken so that toDelete stays valid after the walk moves on.
    if (encoded(ctx) == certA_) toDelete = velk_cert_duplicate(ctx);
  }
  EXPECT_EQ(containers.size(), 2u);
  EXPECT_NE(std::find(containers.begin(), containers.end(), u"new"), containers.end());
  EXPECT_EQ(std::find(containers.begin(), containers.end(), u"old"), containers.end());

  ASSERT_NE(toDelete, nullptr);
  // The delete goes through the Origin the enumeration recorded and needs no store handle.
  ASSERT_EQ(velk_cert_delete_from_store(toDelete), 1);
  EXPECT_EQ(list(my.get()), std::vector<Bytes>{certB_});

  // A context that no store handed out cannot be deleted.
  EXPECT_EQ(velk_cert_delete_from_store(velk_cert_duplicate(a.get())), 0);
  EXPECT_EQ(velk_get_last_error(), VELK_E_INVALIDARG);
}

TEST_F(CertStore, EnumerationFollowsTheRegistryKeyOrder) {
  StorePtr ca(velk_cert_open_system_store("CA", 0));
  std::vector<Bytes> certs;
  for (long serial = 10; serial < 15; ++serial) {
    certs.push_back(MakeCert({"S" + std::to_string(serial), "X", key_.get(), nullptr, serial}));
    ASSERT_EQ(add(ca.get(), certs.back()), 1);
  }
  // Sorting by thumbprint means the expected order holds only if registry subkeys are enumerated
  // in name order.
  std::sort(certs.begin(), certs.end(), [](const Bytes& x, const Bytes& y) {
    return ThumbprintOf(x) < ThumbprintOf(y);
  });
  EXPECT_EQ(list(ca.get()), certs);
}

TEST_F(CertStore, NamesAndLocations) {
  // Names are matched regardless of letter case.
  for (const char* name : {"MY", "ca", "Root", "spc"}) {
    StorePtr store(velk_cert_open_system_store(name, 0));
    EXPECT_NE(store, nullptr) << name;
  }
  // An unknown name, an empty name and a path-like name all fail, because only exact matches to
  // the four names pass.
  for (const char* name : {"Disallowed", "", "MY\\..\\CA"}) {
    EXPECT_EQ(velk_cert_open_system_store(name, 0), nullptr) << name;
    EXPECT_EQ(velk_get_last_error(), VELK_E_INVALIDARG);
  }
  EXPECT_EQ(velk_cert_open_system_store(nullptr, 0), nullptr);
  EXPECT_EQ(velk_cert_open_system_store("MY", 0x00050000), nullptr);  // another location
  // Closing a pointer that open never returned fails with invalid-handle.
  EXPECT_EQ(velk_cert_close_store(reinterpret_cast<velk_cert_store*>(0x1234)), 0);
  EXPECT_EQ(velk_get_last_error(), static_cast<uint32_t>(VELK_ERROR_INVALID_HANDLE));
}

TEST_F(CertStore, ReadOnlyStoreRefusesWrites) {
  {
    StorePtr my(velk_cert_open_system_store("MY", 0));
    ASSERT_EQ(add(my.get(), certA_), 1);
  }
  StorePtr readOnly(velk_cert_open_system_store("MY", VELK_CERT_STORE_READONLY_FLAG));
  ASSERT_NE(readOnly, nullptr);
  // A read-only store refuses to add but still lists what is already stored.
  EXPECT_EQ(add(readOnly.get(), certB_), 0);
  EXPECT_EQ(velk_get_last_error(), VELK_E_ACCESSDENIED);
  const velk_cert_context* ctx = velk_cert_enum(readOnly.get(), nullptr);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(velk_cert_delete_from_store(ctx), 0);  // frees ctx all the same
  EXPECT_EQ(velk_get_last_error(), VELK_E_ACCESSDENIED);
  EXPECT_EQ(list(readOnly.get()), std::vector<Bytes>{certA_});
}

TEST_F(CertStore, UserViewShowsTheUsersThenTheMachinesAndNonRootCannotWriteTheMachine) {
  // Writing the machine hive needs root; without it the test is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "writing the machine stores needs root";
  const Bytes machineOnly = certA_;
  const Bytes userOnly = certB_;
  const Bytes machineMy = MakeCert({"M", "M", key_.get(), nullptr, 3});
  // An installer run as root, in a process that has ended.
  ASSERT_EQ(inChild([&]() -> std::string {
              StorePtr root(velk_cert_open_system_store("ROOT", VELK_CERT_SYSTEM_STORE_LOCAL_MACHINE));
              StorePtr my(velk_cert_open_system_store("MY", VELK_CERT_SYSTEM_STORE_LOCAL_MACHINE));
              if (add(root.get(), machineOnly) != 1 || add(my.get(), machineMy) != 1) return "machine add failed";
              return "";
            }),
            "");
  // Gives other users read and traverse access to root_, so the unprivileged child can read the
  // machine data.
  chmod(root_.c_str(), 0755);
  const std::string message = inChild(
      [&]() -> std::string {
        std::string failures;
        StorePtr userRoot(velk_cert_open_system_store("ROOT", 0));
        if (add(userRoot.get(), userOnly) != 1) failures += "user add failed\n";
        // The user's certificate must come first and the machine's after it, matching the order in
        // which Reload reads the hives.
        if (list(userRoot.get()) != std::vector<Bytes>{userOnly, machineOnly}) failures += "user ROOT view\n";
        StorePtr userMy(velk_cert_open_system_store("MY", 0));
        // The user MY view reads only the user hive, so the machine's MY certificate must not
        // appear.
        if (!list(userMy.get()).empty()) failures += "MY shows machine certificates\n";
        StorePtr machineRoot(velk_cert_open_system_store("ROOT", VELK_CERT_SYSTEM_STORE_LOCAL_MACHINE));
        if (list(machineRoot.get()) != std::vector<Bytes>{machineOnly}) failures += "machine ROOT view\n";
        // A non-root process opening the machine store must be refused when it adds.
        if (add(machineRoot.get(), userOnly) != 0 || velk_get_last_error() != VELK_E_ACCESSDENIED) {
          failures += "machine add not refused\n";
        }
        // Deleting the machine's certificate through the user's view.
        const velk_cert_context* ctx = nullptr;
        while ((ctx = velk_cert_enum(userRoot.get(), ctx)) != nullptr) {
          if (encoded(ctx) == machineOnly) break;
        }
        if (ctx == nullptr) return failures + "machine certificate not listed\n";
        // The delete goes to the machine hive recorded in the context's Origin and must fail there
        // with access denied.
        if (velk_cert_delete_from_store(ctx) != 0 || velk_get_last_error() != VELK_E_ACCESSDENIED) {
          failures += "machine delete not refused\n";
        }
        if (list(machineRoot.get()) != std::vector<Bytes>{machineOnly}) failures += "machine store changed\n";
        return failures;
      },
      kNobody, dataHomeFor(kNobody));
  // When the child cannot switch to that identity, the test is skipped instead of failing.
  if (message.starts_with("cannot change to uid")) GTEST_SKIP() << message;
  EXPECT_EQ(message, "");
}

TEST_F(CertStore, FindIssuerByNameAndAuthorityKeyIdentifier) {
  KeyPtr caKey = NewKey();
  KeyPtr otherKey = NewKey();
  const Bytes skiRight = {1, 2, 3, 4};
  const Bytes skiWrong = {9, 9, 9, 9};
  // The two certificates named CA share the name but have different key identifiers; the third has
  // the right key identifier but a different name.
  const Bytes caWrongKey = MakeCert({"CA", "CA", otherKey.get(), nullptr, 20, skiWrong});
  const Bytes caRight = MakeCert({"CA", "CA", caKey.get(), nullptr, 21, skiRight});
  const Bytes unrelated = MakeCert({"Other", "Other", caKey.get(), nullptr, 22, skiRight});
  StorePtr ca(velk_cert_open_system_store("CA", 0));
  for (const Bytes* c : {&caWrongKey, &caRight, &unrelated}) ASSERT_EQ(add(ca.get(), *c), 1);

  // With an authority key identifier only the matching key is an issuer.
  CertPtr leaf = create(MakeCert({"leaf", "CA", key_.get(), caKey.get(), 30, {}, skiRight}));
  const velk_cert_context* found = velk_cert_find_issuer(ca.get(), leaf.get(), nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(encoded(found), caRight);
  // Continuing the search from the match finds nothing further and ends with not-found.
  EXPECT_EQ(velk_cert_find_issuer(ca.get(), leaf.get(), found), nullptr);
  EXPECT_EQ(velk_get_last_error(), VELK_CRYPT_E_NOT_FOUND);

  // Without one every certificate of that subject name is a candidate.
  CertPtr plain = create(MakeCert({"leaf", "CA", key_.get(), caKey.get(), 31}));
  std::vector<Bytes> candidates;
  const velk_cert_context* c = nullptr;
  while ((c = velk_cert_find_issuer(ca.get(), plain.get(), c)) != nullptr) candidates.push_back(encoded(c));
  EXPECT_EQ(candidates.size(), 2u);
  EXPECT_EQ(std::count(candidates.begin(), candidates.end(), unrelated), 0);

  CertPtr orphan = create(MakeCert({"leaf", "Nobody", key_.get(), caKey.get(), 32}));
  // No stored certificate has the orphan's issuer name, so the first search already fails with
  // not-found.
  EXPECT_EQ(velk_cert_find_issuer(ca.get(), orphan.get(), nullptr), nullptr);
  EXPECT_EQ(velk_get_last_error(), VELK_CRYPT_E_NOT_FOUND);
}

TEST_F(CertStore, ADamagedBlobIsSkipped) {
  StorePtr my(velk_cert_open_system_store("MY", 0));
  ASSERT_EQ(add(my.get(), certA_), 1);
  const Bytes broken = {0x20, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0x30};
  // The undecodable blob sits under its own subkey beside the valid one; ReadHive drops entries
  // that do not decode, so only certA_ is listed.
  ASSERT_EQ(regtest::setAt(VELK_HKEY_CURRENT_USER, "Software\\Microsoft\\SystemCertificates\\MY\\Certificates\\00",
                           "Blob", VELK_REG_BINARY, broken),
            VELK_ERROR_SUCCESS);
  EXPECT_EQ(list(my.get()), std::vector<Bytes>{certA_});
}

TEST_F(CertStore, ACloseOnAnotherHandleLeavesTheRestWorking) {
  StorePtr first(velk_cert_open_system_store("MY", 0));
  velk_cert_store* second = velk_cert_open_system_store("MY", 0);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(add(first.get(), certA_), 1);
  const velk_cert_context* ctx = velk_cert_enum(second, nullptr);
  ASSERT_NE(ctx, nullptr);
  // Closing the second handle must not stop the first one or the context taken from the second.
  ASSERT_EQ(velk_cert_close_store(second), 1);
  // The context outlives its store; the closed handle is refused.
  EXPECT_EQ(encoded(ctx), certA_);
  // The prev context is a duplicate, so ctx stays valid for the delete below whatever enum does
  // with prev.
  EXPECT_EQ(velk_cert_enum(second, velk_cert_duplicate(ctx)), nullptr);
  EXPECT_EQ(velk_get_last_error(), static_cast<uint32_t>(VELK_ERROR_INVALID_HANDLE));
  // The delete works after its handle is closed because it relies only on the context's Origin.
  EXPECT_EQ(velk_cert_delete_from_store(ctx), 1);
  EXPECT_TRUE(list(first.get()).empty());
}

}  // namespace

namespace {

using namespace certtest;

// One thread closes a handle while others walk the same store through
// their own handles and through it: no walk touches freed state.
TEST_F(CertStore, ClosingWhileOthersEnumerate) {
  {
    // Two certificates are seeded first, so each walker can list at most two.
    StorePtr my(velk_cert_open_system_store("MY", 0));
    ASSERT_EQ(add(my.get(), certA_), 1);
    ASSERT_EQ(add(my.get(), certB_), 1);
  }
  // Several rounds give the close more chances to land at different moments of the walks.
  for (int round = 0; round < 20; ++round) {
    velk_cert_store* shared = velk_cert_open_system_store("MY", 0);
    ASSERT_NE(shared, nullptr);
    std::vector<std::thread> walkers;
    std::atomic<int> listed{0};
    for (int t = 0; t < 3; ++t) {
      walkers.emplace_back([&] {
        const velk_cert_context* ctx = nullptr;
        while ((ctx = velk_cert_enum(shared, ctx)) != nullptr) listed.fetch_add(1);
      });
    }
    // The close runs while the walkers may still be inside velk_cert_enum on the same handle.
    velk_cert_close_store(shared);
    for (std::thread& w : walkers) w.join();
    // Three walkers with two certificates each can list at most 6; a walk cut short by the close
    // lists fewer.
    EXPECT_LE(listed.load(), 6);
    // The handle is gone for good.
    EXPECT_EQ(velk_cert_enum(shared, nullptr), nullptr);
    EXPECT_EQ(velk_get_last_error(), static_cast<uint32_t>(VELK_ERROR_INVALID_HANDLE));
  }
}

}  // namespace
