// Test kit: a certificate authority run with "openssl ca" in its own
// folder: issues certificates with given extensions and validity, revokes
// them and makes CRLs. RSA or SM2 (SM2 signatures with the default
// identity). RSA keys come from the build's test key pool (test_keys.h)
// while it has any.
#ifndef TESSMOOR_FOUNDATION_TESTKIT_TEST_CA_H
#define TESSMOOR_FOUNDATION_TESTKIT_TEST_CA_H

#include "foundation/testkit/pki.h"
#include "test_keys.h"

#include <filesystem>
#include <string>

namespace tessmoor::testkit {

// A DER length.
inline void AppendLength(Bytes& out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  Bytes digits;
  for (size_t n = length; n > 0; n >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(n));
  out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
  out.insert(out.end(), digits.begin(), digits.end());
}

inline Bytes Tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  AppendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline std::string HexOf(const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    s += kHex[b >> 4];
    s += kHex[b & 0xF];
  }
  return s;
}

// The value of a CRL distribution points extension with one point whose
// full name is the URL, as an extension-file line ("DER:" form, since the
// URL's commas would split the usual form).
inline std::string DistributionPointLine(const std::string& url) {
  const Bytes uri = Tlv(0x86, Bytes(url.begin(), url.end()));
  const Bytes dp = Tlv(0x30, Tlv(0xA0, Tlv(0xA0, uri)));
  return "crlDistributionPoints=DER:" + HexOf(Tlv(0x30, dp)) + "\n";
}

class TestCa {
 public:
  // A self-signed authority in dir/name: "rsa" or "sm2".
  bool Create(const std::string& dir, const std::string& name, const std::string& kind, const std::string& subject,
              const std::string& keyFrom = "") {
    dir_ = dir + "/" + name;
    kind_ = kind;
    std::filesystem::create_directories(dir_ + "/newcerts");
    WriteText(dir_ + "/index.txt", "");
    WriteText(dir_ + "/serial", "1000\n");
    WriteText(dir_ + "/crlnumber", "01\n");
    WriteText(dir_ + "/ca.conf",
              "[ca]\ndefault_ca=CA_default\n[CA_default]\ndir=.\ndatabase=index.txt\nnew_certs_dir=newcerts\n"
              "certificate=ca.pem\nprivate_key=ca.key.pem\nserial=serial\ncrlnumber=crlnumber\n"
              "default_md=" + std::string(kind == "sm2" ? "sm3" : "sha256") +
                  "\ndefault_days=30\ndefault_crl_days=7\npolicy=any\npreserve=yes\nunique_subject=no\n"
                  "[any]\ndomainComponent=optional\ncountryName=optional\nstateOrProvinceName=optional\nlocalityName=optional\n"
                  "organizationName=optional\norganizationalUnitName=optional\ncommonName=optional\n"
                  "emailAddress=optional\n[ca_ext]\nbasicConstraints=critical,CA:TRUE\n"
                  "subjectKeyIdentifier=hash\nkeyUsage=keyCertSign,cRLSign\n");
    const std::string key = keyFrom.empty() ? GenKey("ca.key.pem", kind)
                                            : "cp '" + keyFrom + "' ca.key.pem";
    // One shell for the whole authority: each start of one costs.
    return Sh(dir_, key + " && openssl req -x509 -new -key ca.key.pem " + SignOpts() + " -subj '" + subject +
                        "' -days 3650 -config ca.conf -extensions ca_ext -out ca.pem && "
                        "openssl x509 -in ca.pem -outform DER -out ca.der");
  }

  // Issues name.pem / name.der (key name.key.pem, of keyKind "rsa", "rsa1024",
  // "rsa2064", "ec", "sm2", "sm2-compressed", or the CA's kind when empty; a "+" in the subject
  // makes a multi-valued name) with the extension lines and,
  // when given, start and end dates (YYMMDDHHMMSSZ).
  bool Issue(const std::string& name, const std::string& subject, const std::string& extensions,
             const std::string& startDate = "", const std::string& endDate = "", const std::string& keyKind = "") {
    WriteText(dir_ + "/" + name + ".ext", extensions);
    // "openssl ca" rebuilds names by its policy, splitting multi-valued
    // ones; those are signed as requested.
    const bool multiValued = subject.find('+') != std::string::npos;
    std::string dates;
    if (!startDate.empty()) dates += " -startdate " + startDate;
    if (!endDate.empty()) dates += " -enddate " + endDate;
    const std::string sign =
        multiValued ? "openssl x509 -req -CA ca.pem -CAkey ca.key.pem -set_serial 0x2000 -days 30 " + SignOpts() +
                          " -in " + name + ".csr -out " + name + ".pem -extfile " + name + ".ext"
                    : "openssl ca -batch -notext -config ca.conf " + SignOpts() + " -in " + name + ".csr -out " +
                          name + ".pem -extfile " + name + ".ext" + dates;
    return Sh(dir_, GenKey(name + ".key.pem", keyKind.empty() ? kind_ : keyKind) + " && openssl req -new -key " +
                        name + ".key.pem -subj '" + subject + "'" + (multiValued ? " -multivalue-rdn" : "") +
                        " -out " + name + ".csr && " + sign + " && openssl x509 -in " + name +
                        ".pem -outform DER -out " + name + ".der");
  }

  bool Revoke(const std::string& name) { return Sh(dir_, "openssl ca -config ca.conf -revoke " + name + ".pem"); }

  // A CRL of what is revoked so far, valid for the given hours.
  bool GenCrl(const std::string& out, int hours = 24 * 7) {
    return Sh(dir_, "openssl ca -gencrl -config ca.conf " + SignOpts() + " -crlhours " + std::to_string(hours) +
                        " -out " + out + ".pem") &&
           Sh(dir_, "openssl crl -in " + out + ".pem -outform DER -out " + out + ".der");
  }

  Bytes File(const std::string& name) const { return ReadFile(dir_ + "/" + name); }
  const std::string& dir() const { return dir_; }

 private:
  std::string SignOpts() const { return kind_ == "sm2" ? std::string("-sigopt ") + kSm2DistId : ""; }
  static std::string GenKey(const std::string& out, const std::string& kind = "rsa") {
    if (kind == "sm2") return "openssl genpkey -algorithm SM2 -out " + out;
    if (kind == "sm2-compressed") {
      return "openssl genpkey -algorithm SM2 -out " + out + ".tmp && openssl ec -in " + out +
             ".tmp -conv_form compressed -out " + out;
    }
    if (kind == "ec") return "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + out;
    return velk::testing::RsaKeyCommand(kind == "rsa1024" ? 1024 : kind == "rsa2064" ? 2064 : 2048, out);
  }

  std::string dir_;
  std::string kind_;
};

}  // namespace tessmoor::testkit

#endif
