// Containers and their certificates: creation under the user PIN, the
// identifiers Ref4 carries, the name list, the information answer, and
// certificate import and export.
#include "host_side.h"

namespace tokensim::test {
namespace {

// Every test starts with the user PIN verified, so creating, importing and deleting are allowed
// unless a test drops that state.
class Containers : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    ASSERT_EQ(verify(kUser, kUserPin), 0x9000);
  }
  // Ref4 of a container that create or open answered.
  Bytes ref4(const Bytes& containerId) { return cat({idBytes(app_), containerId}); }
};

TEST_F(Containers, CreateOpenAndList) {
  // An application with no containers lists as the encoding of an empty name list.
  EXPECT_EQ(data(enumContainer(app_)), nameList({}));
  const auto first = data(createContainer(app_, "first"));
  // Sixty-three characters is the longest name accepted; 64 is refused below.
  const auto second = data(createContainer(app_, std::string(63, 's')));
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  // ContainerIDs are two bytes, never 00 00, and differ between containers.
  EXPECT_NE(first, (Bytes{0, 0}));
  EXPECT_NE(first, second);
  // Opening an existing container gives back the same ContainerID that creation did.
  EXPECT_EQ(data(openContainer(app_, "first")), first);
  EXPECT_EQ(data(enumContainer(app_)), nameList({"first", std::string(63, 's')}));

  const struct {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
  } refused[] = {
      {"create existing", createContainer(app_, "first"), 0x6E02},
      {"create 64 characters", createContainer(app_, std::string(64, 'x')), 0x6A86},
      {"create without a name", createContainer(app_, ""), 0x6A86},
      {"create in a missing application", createContainer({0x7F, 0x7F}, "x"), 0x6A88},
      {"open missing", openContainer(app_, "third"), 0x6A91},
      {"open in a missing application", openContainer({0x7F, 0x7F}, "first"), 0x6A88},
      {"list without AppID", ext4(0x80, 0x46, 0, 0, {}, 0), 0x6700},
      {"information of a missing one", getContainerInfo(app_, "third"), 0x6A91},
  };
  // The refusals run in turn on the same card, and each is judged by its own status word.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sw(c.apdu), c.sw);
  }
}

TEST_F(Containers, CloseKnowsOnlyLiveContainers) {
  const auto id = data(createContainer(app_, "c"));
  EXPECT_EQ(sw(closeContainer(ref4(id))), 0x9000);
  // Closing is repeatable: a second close of a live container also succeeds.
  EXPECT_EQ(sw(closeContainer(ref4(id))), 0x9000) << "closing changes nothing";
  EXPECT_EQ(sw(closeContainer(ref4({0x12, 0x34}))), 0x6A94);
  // An unknown AppID inside a Ref4 answers 0x6A8B. Create and open answer 0x6A88 for a missing
  // application.
  EXPECT_EQ(sw(closeContainer(cat({Bytes{0x7F, 0x7F}, id}))), 0x6A8B);
  // An AppID without a ContainerID is refused on length.
  EXPECT_EQ(sw(closeContainer(idBytes(app_))), 0x6700);
  ASSERT_EQ(sw(deleteContainer(app_, "c")), 0x9000);
  // A deleted container's ContainerID is unknown afterwards.
  EXPECT_EQ(sw(closeContainer(ref4(id))), 0x6A94) << "the host counts this as closed";
}

TEST_F(Containers, CertificatesGoInAndOutWithTheirLength) {
  const auto id = data(createContainer(app_, "c"));
  // The information answer is 11 bytes. Importing a signing certificate (flag 1) sets byte 9 to 1,
  // and importing an exchange certificate (flag 0) sets byte 10.
  EXPECT_EQ(data(getContainerInfo(app_, "c")), Bytes(11, 0)) << "no key pair, no certificate";
  EXPECT_EQ(sw(exportCertificate(ref4(id), 1)), 0x6A82);

  const Bytes signing(1000, 0x5A);
  const Bytes exchange = textBytes("exchange certificate");
  const auto import = importCertificate(ref4(id), 1, signing);
  // Lc counts 9 bytes besides the 1000 bytes of certificate.
  EXPECT_EQ(import[5] * 256 + import[6], 1009) << "Lc as the host sends it";
  EXPECT_EQ(sw(import), 0x9000);
  // Export answers the certificate's length as a 4-byte little-endian value, followed by the
  // certificate.
  EXPECT_EQ(data(exportCertificate(ref4(id), 1)), cat({le32(1000), signing}));
  EXPECT_EQ(sw(exportCertificate(ref4(id), 0)), 0x6A82) << "the exchange slot is still empty";
  EXPECT_EQ(data(getContainerInfo(app_, "c")), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));

  ASSERT_EQ(sw(importCertificate(ref4(id), 0, exchange)), 0x9000);
  EXPECT_EQ(data(exportCertificate(ref4(id), 0)), cat({le32(20), exchange}));
  const Bytes replacement(4092, 0x11);
  // A second import to a slot replaces the certificate there. 4092 bytes is the largest accepted,
  // since 4093 is refused below.
  ASSERT_EQ(sw(importCertificate(ref4(id), 1, replacement)), 0x9000);
  EXPECT_EQ(data(exportCertificate(ref4(id), 1)), cat({le32(4092), replacement}));
  EXPECT_EQ(data(getContainerInfo(app_, "c")), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}));

  Bytes lengthSaysMore = importCertificate(ref4(id), 1, exchange);
  // Sets the length field to 21, one more than the 20 bytes of `exchange` that follow.
  lengthSaysMore[7 + 5] = 21;
  const struct {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
  } refused[] = {
      {"flag 2", importCertificate(ref4(id), 2, exchange), 0x6A86},
      {"length field beyond the data", lengthSaysMore, 0x6700},
      {"empty certificate", importCertificate(ref4(id), 1, {}), 0x6700},
      {"4093 bytes", importCertificate(ref4(id), 1, Bytes(4093, 1)), 0x6700},
      {"unknown ContainerID", importCertificate(ref4({0x55, 0x55}), 1, exchange), 0x6A94},
      {"missing application", importCertificate(cat({Bytes{0x7F, 0x7F}, id}), 1, exchange), 0x6A88},
      {"export flag 2", ext4(0x80, 0x4E, 2, 0, ref4(id), 0), 0x6A86},
      {"export of an unknown ContainerID", exportCertificate(ref4({0x55, 0x55}), 1), 0x6A94},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sw(c.apdu), c.sw);
  }
  // None of the refused imports changed the stored certificate.
  EXPECT_EQ(data(exportCertificate(ref4(id), 1)), cat({le32(4092), replacement}));
}

TEST_F(Containers, DeleteTakesTheCertificatesAlong) {
  const auto id = data(createContainer(app_, "c"));
  ASSERT_EQ(sw(importCertificate(ref4(id), 1, Bytes(500, 1))), 0x9000);
  EXPECT_EQ(sw(deleteContainer(app_, "nope")), 0x6A91);
  ASSERT_EQ(sw(deleteContainer(app_, "c")), 0x9000);
  EXPECT_EQ(sw(openContainer(app_, "c")), 0x6A91);
  // The old ContainerID stops resolving once its container is deleted.
  EXPECT_EQ(sw(exportCertificate(ref4(id), 1)), 0x6A94);
  EXPECT_EQ(data(enumContainer(app_)), nameList({}));
  const auto again = data(createContainer(app_, "c"));
  // Re-creating a container with the same name does not bring back its certificates.
  EXPECT_EQ(sw(exportCertificate(ref4(again), 1)), 0x6A82) << "a new container starts empty";
}

TEST_F(Containers, ReadingNeedsNoPinButChangingDoes) {
  const auto id = data(createContainer(app_, "c"));
  ASSERT_EQ(sw(importCertificate(ref4(id), 1, Bytes(10, 1))), 0x9000);
  // After the reset, every change is refused with 0x6982, while reads still succeed.
  card_.reset();
  EXPECT_EQ(data(openContainer(app_, "c")), id);
  EXPECT_EQ(data(enumContainer(app_)), nameList({"c"}));
  EXPECT_EQ(data(getContainerInfo(app_, "c")).size(), 11u);
  // Fourteen bytes: the 4-byte length followed by the 10-byte certificate.
  EXPECT_EQ(data(exportCertificate(ref4(id), 1)).size(), 14u);
  EXPECT_EQ(sw(createContainer(app_, "d")), 0x6982);
  EXPECT_EQ(sw(importCertificate(ref4(id), 0, Bytes(10, 1))), 0x6982);
  EXPECT_EQ(sw(deleteContainer(app_, "c")), 0x6982);
}

}  // namespace
}  // namespace tokensim::test
