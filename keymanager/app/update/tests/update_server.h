// Test fixture: a fresh system root, a code-signing PKI made with the
// openssl tool and registered as the update trust anchors, and a loopback
// HTTP server whose /files/ folder the test fills with signed files.
#ifndef TESSMOOR_APP_UPDATE_TESTS_UPDATE_SERVER_H
#define TESSMOOR_APP_UPDATE_TESTS_UPDATE_SERVER_H

#include "app/update/update_trust.h"
#include "foundation/support/log_settings.h"
#include "foundation/support/registry_values.h"
#include "foundation/testkit/openssl_cli.h"
#include "http_server.h"
#include "test_keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace tessmoor::update::testing {

using testkit::ReadFile;
using testkit::ScratchDir;
using testkit::Sh;
using testkit::WriteText;

class UpdateServerTest : public ::testing::Test {
 protected:
  UpdateServerTest() = default;
  // A fixture whose server must listen on a fixed port (inside a private
  // network namespace) and log each request's path and query in
  // requests().
  UpdateServerTest(int port, bool logRequests) : port_(port), logRequests_(logRequests) {}

  // The PKI is made once per program, its keys taken from the build's pool
  // (making them is what takes time).
  static void SetUpTestSuite() {
    pki_ = std::make_unique<ScratchDir>();
    const std::string& d = pki_->path();
    auto key = [&](const std::string& name) { return Sh(d, velk::testing::RsaKeyCommand(2048, name + ".key")); };
    auto root = [&](const std::string& name) {
      return key(name) && Sh(d, "openssl req -x509 -new -key " + name + ".key -out " + name + ".pem -subj /CN=" +
                                    name + " -days 30 -addext basicConstraints=critical,CA:TRUE");
    };
    auto signer = [&](const std::string& name, const std::string& ca) {
      return Sh(d, "printf 'extendedKeyUsage=codeSigning\\n' > cs.ext") && key(name) &&
             Sh(d, "openssl req -new -key " + name + ".key -out " + name + ".csr -subj /CN=" + name) &&
             Sh(d, "openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                       ".key -CAcreateserial -days 30 -extfile cs.ext -out " + name + ".pem");
    };
    ASSERT_TRUE(root("root") && root("other") && signer("signer", "root") &&
                signer("stranger", "other"));
  }
  static void TearDownTestSuite() { pki_.reset(); }

  void SetUp() override {
    root_ = std::make_unique<ScratchDir>();
    setenv("VELK_ROOT", root_->path().c_str(), 1);
    std::filesystem::create_directories(served());
    RegKey key = RegKey::Create(VELK_HKEY_LOCAL_MACHINE, kKeyManagerConfigKey);
    ASSERT_TRUE(key);
    ASSERT_TRUE(WriteString(key.get(), kTrustAnchorsValue, *pki_ / "root.pem"));
    server_ = std::make_unique<velk::testing::HttpServer>(served(), port_, logRequests_ ? requests() : "");
    ASSERT_TRUE(server_->running());
  }
  void TearDown() override {
    server_.reset();
    root_.reset();
  }

  std::string served() const { return *root_ / "served"; }
  std::string requests() const { return *root_ / "requests.log"; }
  std::string Url(const std::string& name) const { return server_->Url("/files/" + name); }
  std::u16string WUrl(const std::string& name) const {
    const std::string url = Url(name);
    return std::u16string(url.begin(), url.end());
  }

  // Writes a file into folder and its detached signature beside it.
  static void Publish(const std::string& folder, const std::string& name, const std::string& text,
                      const std::string& signer = "signer") {
    ASSERT_TRUE(WriteText(folder + "/" + name, text));
    Sign(folder, name, signer);
  }
  static void Sign(const std::string& folder, const std::string& name,
                   const std::string& signer = "signer") {
    ASSERT_TRUE(Sh(folder, "openssl cms -sign -binary -md sha256 -in '" + name + "' -signer " +
                               (*pki_ / signer) + ".pem -inkey " + (*pki_ / signer) +
                               ".key -outform DER -out '" + name + ".sig'"));
  }

  // An update configuration with the given files (name, install type).
  std::string Config(const std::string& version, int force,
                     const std::vector<std::pair<std::string, int>>& files) const {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Update><Updater><MainVersion>" +
                      version + "</MainVersion><ForceUpdate>" + std::to_string(force) +
                      "</ForceUpdate><UpdateUrl>" + Url("") + "</UpdateUrl></Updater><UpdateFileList>";
    for (const auto& [name, type] : files) {
      xml += "<UpdateFile Name=\"" + name + "\" Version=\"" + version + "\" Size=\"1\" InstallDir=\"" +
             std::to_string(type) + "\"/>";
    }
    return xml + "</UpdateFileList></Update>\n";
  }

  static std::unique_ptr<ScratchDir> pki_;
  const int port_ = 0;
  const bool logRequests_ = false;
  std::unique_ptr<ScratchDir> root_;
  std::unique_ptr<velk::testing::HttpServer> server_;
};
inline std::unique_ptr<ScratchDir> UpdateServerTest::pki_;

}  // namespace tessmoor::update::testing

#endif
