// The authorities of the time-stamp tests, made once per test program: an
// RSA root, a time-stamping authority it issued (critical timeStamping
// usage), other certificates for the same key, and responses made by
// "openssl ts -reply". Each test gets its own system root with the root in
// the ROOT store and trusted (the SM2 root too).
#ifndef TESSMOOR_FOUNDATION_TIMESTAMP_TESTS_TIMESTAMP_FIXTURE_H
#define TESSMOOR_FOUNDATION_TIMESTAMP_TESTS_TIMESTAMP_FIXTURE_H

#include "foundation/certificate/tests/x509_fixture.h"
#include "foundation/timestamp/timestamp.h"

#include <gtest/gtest.h>

#include <string>

namespace tessmoor::tstest {

using namespace testkit;

struct Authority {
  ScratchDir dir;
  TestCa root;
  TestCa forger;  // another key under the root's name
  TestCa sm2;     // SM2 root with an SM2 time-stamping authority "tsa" and a user "user"
  bool ok = false;

  // A certificate for the TSA's key named name.der, issued by `ca` (the
  // root when null) with the extension lines and dates.
  bool IssueForTsaKey(const std::string& name, const std::string& extensions, const std::string& start = "",
                      const std::string& end = "", TestCa* ca = nullptr);
  // "openssl ts" on the data file (relative to the scratch folder): a
  // request with the digest option ("-sha256", "-sha1", "-sm3"), asking for
  // the certificate when `withCert`, and its reply in out.
  bool Stamp(const std::string& data, const std::string& digest, bool withCert, const std::string& out);
  // openssl's own verdict on a response for a data file.
  bool OpenSslAccepts(const std::string& data, const std::string& response);

  Bytes Read(const std::string& name) const { return ReadFile(dir / name); }
  std::string Path(const std::string& name) const { return dir / name; }
};

Authority& Tsa();

class TimestampTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Decodes a response file of the scratch folder.
  KeyManagerResult Decode(CTimestamp& ts, const std::string& name) {
    const Bytes der = Tsa().Read(name);
    return ts.decode(der.data(), static_cast<uint32_t>(der.size()));
  }

  std::string root_;
  static inline int roots_ = 0;
};

}  // namespace tessmoor::tstest

#endif
