// The certificate list of a device: shared with whoever holds a certificate.
#include "devices/tests/test_device.h"
#include "foundation/certificate/x509_certificate.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using tessmoor::CertificatePtr;
using tessmoor::CX509Certificate;
using tessmoor::testing::TestDevice;

// The inner scope ends the local pointer, so afterwards only the device's list, and later held,
// keep the certificate alive.
TEST(DeviceCertificates, HeldCertificateOutlivesReReadAndDevice) {
  auto device = std::make_unique<TestDevice>(nullptr, "KEY 1");
  std::weak_ptr<CX509Certificate> watch;
  CertificatePtr held;
  {
    auto cert = std::make_shared<CX509Certificate>();
    watch = cert;
    device->ReplaceCertificates({cert, std::make_shared<CX509Certificate>()});
  }
  // GetCertObj hands out shared ownership of the very object the list holds.
  ASSERT_EQ(device->GetCertObj(0, &held), 0u);
  EXPECT_EQ(held.get(), watch.lock().get());

  // Emptying the list, and then destroying the device, must not end the certificate while held
  // still refers to it.
  device->ReplaceCertificates({});  // a re-read or a format
  EXPECT_FALSE(watch.expired());
  device.reset();
  EXPECT_FALSE(watch.expired());
  held.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(DeviceCertificates, IndexAtCountIsRefusedAndOutputKept) {
  TestDevice device(nullptr, "KEY 1");
  device.ReplaceCertificates({std::make_shared<CX509Certificate>()});
  auto sentinel = std::make_shared<CX509Certificate>();
  CertificatePtr out = sentinel;
  // Index 1 equals the count of one certificate, so it is out of range: the call fails and out
  // still points to the sentinel.
  EXPECT_EQ(device.GetCertObj(1, &out), 0x81000004u);
  EXPECT_EQ(out, sentinel);
  // A null output pointer is refused with the same code even for a valid index.
  EXPECT_EQ(device.GetCertObj(0, nullptr), 0x81000004u);
}

}  // namespace
