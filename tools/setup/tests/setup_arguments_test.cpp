// velk-setup's command line: every missing or wrong site value is named by
// its option, and what is right arrives as it will be written.
#include "setup_arguments.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace velksetup {
namespace {

// A folder of files for one test, removed after it.
class Files {
 public:
  // Makes a fresh folder under /tmp from the mkdtemp pattern; the destructor removes it with
  // everything in it.
  Files() {
    char pattern[] = "/tmp/velk-setup-args.XXXXXX";
    folder_ = mkdtemp(pattern);
  }
  ~Files() { std::filesystem::remove_all(folder_); }
  // Writes the bytes and then sets `mode`, so a test can make a file that others cannot read, such
  // as the 0600 anchors.
  std::string Write(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    chmod(path.c_str(), mode);
    return path;
  }

 private:
  std::string folder_;
};

// A self-signed certificate: its DER and its PEM.
struct Certificate {
  std::string der, pem;
};

// A self-signed EC P-256 certificate valid for one hour, returned both as DER and as PEM, so a
// test can write either form of the same certificate.
Certificate MakeCertificate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                          EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // 2 stands for X.509 version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("site authority"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  Certificate out;
  // Handed a null pointer, i2d_X509 allocates the DER itself, which OPENSSL_free then releases.
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  out.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  char* text = nullptr;
  const long size = BIO_get_mem_data(bio, &text);
  out.pem.assign(text, static_cast<size_t>(size));
  BIO_free(bio);
  return out;
}

// ParseArguments takes views, so the strings stay alive in `words` while it runs.
Parsed Parse(const std::vector<std::string>& words) {
  std::vector<std::string_view> args(words.begin(), words.end());
  return ParseArguments(args);
}

// Every case must fail with no arguments and an error that begins with the option's name; the
// files are made first so that the cases can name them.
TEST(SetupArguments, AWrongOrMissingValueIsNamedByItsOption) {
  Files files;
  const Certificate cert = MakeCertificate();
  const std::string notCertificate = files.Write("notes.txt", "just some text\n");
  const std::string secretAnchors = files.Write("secret.pem", cert.pem, 0600);
  const std::string textAnchors = files.Write("text.pem", "no certificate here\n");
  struct Case {
    std::vector<std::string> args;
    std::string error;  // its start
  };
  // For example, "--page" followed by "--update-host" fails as a missing value, because a word
  // that starts with "--" is never taken as a value.
  const std::vector<Case> cases = {
      {{"--page"}, "--page: no value given (the authority's page address"},
      {{"--page", "--update-host", "h"}, "--page: no value given"},
      {{"--page", "ftp://ca.example/"}, "--page: \"ftp://ca.example/\" is not an http or https address"},
      {{"--page", "ca.example/enroll"}, "--page: \"ca.example/enroll\" is not an http or https address"},
      {{"--page", "https:///enroll"}, "--page: \"https:///enroll\" names no host"},
      {{"--page", "https://ca.example/a page"}, "--page: \"https://ca.example/a page\" holds a blank"},
      {{"--page=http://" + std::string(2100, 'a') + "/"}, "--page: longer than 2047 characters"},
      {{"--update-host", "updates.example:10086"}, "--update-host: \"updates.example:10086\" is not a host name"},
      {{"--update-host", "http://updates.example"}, "--update-host: \"http://updates.example\" is not a host"},
      {{"--update-host", "a..b"}, "--update-host: \"a..b\" is not a host name"},
      {{"--update-host", ""}, "--update-host: \"\" is not a host name"},
      {{"--authority-certificate", "/nonexistent/ca.der"},
       "--authority-certificate: /nonexistent/ca.der: No such file or directory"},
      {{"--authority-certificate", notCertificate}, "--authority-certificate: " + notCertificate + ": holds no X.509"},
      {{"--trust-anchors", secretAnchors}, "--trust-anchors: " + secretAnchors + ": not readable by every user"},
      {{"--trust-anchors", textAnchors}, "--trust-anchors: " + textAnchors + ": holds no PEM certificate"},
      {{"--trust-anchors"}, "--trust-anchors: no value given (a PEM file"},
      {{"--pgae", "https://ca.example/"}, "unknown option --pgae"},
      {{"https://ca.example/"}, "unexpected argument \"https://ca.example/\""},
      {{"--remove", "--page", "https://ca.example/"}, "--remove writes no site value"},
  };
  for (const Case& c : cases) {
    // Names the failing case's words in the test output.
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Parsed parsed = Parse(c.args);
    EXPECT_FALSE(parsed.arguments.has_value());
    // Only the first c.error.size() characters are compared, so a case can stop before the part it
    // does not fix, such as the system's error text.
    EXPECT_EQ(parsed.error.substr(0, c.error.size()), c.error) << parsed.error;
  }
}

// The same certificate as DER and as PEM must arrive as the same DER bytes; the page keeps its
// case, port and query, and the anchors arrive as a canonical path.
TEST(SetupArguments, GoodValuesArriveAsTheyAreWritten) {
  Files files;
  const Certificate cert = MakeCertificate();
  const std::string der = files.Write("ca.der", cert.der);
  const std::string pem = files.Write("ca.pem", cert.pem);
  // Two certificates in one file, since an anchors file may hold more than one.
  const std::string anchors = files.Write("anchors.pem", cert.pem + cert.pem);
  const std::vector<std::uint8_t> expectedDer(cert.der.begin(), cert.der.end());

  // Each file of the one certificate goes through the same full command line.
  for (const std::string& file : {der, pem}) {
    SCOPED_TRACE(file);
    const Parsed parsed = Parse({"--authority-certificate", file, "--page=https://CA.example:8443/enroll?x=1",
                                 "--update-host", "[fd00::10]", "--trust-anchors", anchors});
    ASSERT_TRUE(parsed.arguments) << parsed.error;
    const Arguments& a = *parsed.arguments;
    EXPECT_EQ(a.action, Action::Setup);
    EXPECT_EQ(a.site.authorityCertificate, expectedDer);
    EXPECT_EQ(a.site.page, "https://CA.example:8443/enroll?x=1");
    EXPECT_EQ(a.site.updateHost, "[fd00::10]");
    EXPECT_EQ(a.site.trustAnchors, std::filesystem::canonical(anchors).string());
  }

  // The anchors' path is written absolute, as every user's program reads it.
  const std::string here = std::filesystem::current_path();
  // Changing the working folder makes "anchors.pem" a relative path; the old folder is restored
  // before any assertion, so a failure cannot leave it changed.
  std::filesystem::current_path(std::filesystem::path(anchors).parent_path());
  const Parsed relative = Parse({"--trust-anchors", "anchors.pem"});
  std::filesystem::current_path(here);
  ASSERT_TRUE(relative.arguments) << relative.error;
  EXPECT_EQ(relative.arguments->site.trustAnchors, std::filesystem::canonical(anchors).string());

  // No words at all: a Setup that writes no site value.
  const Parsed nothing = Parse({});
  ASSERT_TRUE(nothing.arguments);
  EXPECT_EQ(nothing.arguments->action, Action::Setup);
  EXPECT_FALSE(nothing.arguments->site.page || nothing.arguments->site.updateHost ||
               nothing.arguments->site.trustAnchors || nothing.arguments->site.authorityCertificate);
  EXPECT_EQ(Parse({"--remove"}).arguments->action, Action::Remove);
  // --page takes "x" as its value and fails there, before --help is reached.
  EXPECT_FALSE(Parse({"--page", "x", "--help"}).arguments.has_value());  // a wrong value is named first
  // With --help first, the parse stops at once and the invalid page is never looked at.
  EXPECT_EQ(Parse({"--help", "--page", "x"}).arguments->action, Action::Help);
  EXPECT_EQ(Parse({"--version"}).arguments->action, Action::Version);
}

}  // namespace
}  // namespace velksetup
