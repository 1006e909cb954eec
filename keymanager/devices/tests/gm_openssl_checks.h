// Checks of token-made signatures with the openssl tool: SM2 signatures
// over a message with the default identity, and the pieces of a PKCS#7
// signature cut out with asn1parse.
#pragma once

#include "foundation/crypto/openssl_asn1.h"
#include "foundation/testkit/openssl_cli.h"

#include <sstream>
#include <string>

namespace tessmoor::testing {

using testkit::Bytes;

// "openssl dgst -sm3 -verify" of a DER SM2 signature over the message.
inline bool OpensslVerifiesSm2(const std::string& dir, const std::string& pubPem, const Bytes& message,
                               const Bytes& derSignature) {
  return testkit::WriteFile(dir + "/check.msg", message) && testkit::WriteFile(dir + "/check.sig", derSignature) &&
         testkit::Sh(dir, "openssl dgst -sm3 -verify " + pubPem +
                              " -sigopt distid:1234567812345678 -signature check.sig check.msg");
}

// The SKF signature record (r and s in 64-byte fields) as DER.
inline Bytes RecordToDer(const Bytes& record) {
  Sm2SignatureBlob blob;
  std::copy_n(record.begin(), 64, blob.r.begin());
  std::copy_n(record.begin() + 64, 64, blob.s.begin());
  std::vector<uint8_t> der;
  COpenSSLASN1::i2d_SM2Signature(blob, der);
  return der;
}

// The signer's signed attributes (their [0] tag turned into SET, the bytes
// the signature covers) and the signature value of a PKCS#7 signed data,
// cut out with "openssl asn1parse -strparse".
inline bool CutP7(const std::string& dir, const Bytes& p7, Bytes& attributes, Bytes& signature) {
  if (!testkit::WriteFile(dir + "/cut.p7", p7)) return false;
  const std::string listing = testkit::ShOut(dir, "openssl asn1parse -inform DER -in cut.p7");
  std::istringstream lines(listing);
  std::string line, attrOffset, sigOffset;
  while (std::getline(lines, line)) {
    const std::string offset = line.substr(0, line.find(':'));
    if (line.find("d=5") == std::string::npos) continue;
    if (line.find("cont [ 0 ]") != std::string::npos) attrOffset = offset;
    if (line.find("OCTET STRING") != std::string::npos) sigOffset = offset;
  }
  if (attrOffset.empty() || sigOffset.empty()) return false;
  if (!testkit::Sh(dir, "openssl asn1parse -inform DER -in cut.p7 -strparse " + attrOffset +
                            " -noout -out cut.attrs") ||
      !testkit::Sh(dir, "openssl asn1parse -inform DER -in cut.p7 -strparse " + sigOffset + " -noout -out cut.sig")) {
    return false;
  }
  attributes = testkit::ReadFile(dir + "/cut.attrs");
  signature = testkit::ReadFile(dir + "/cut.sig");
  if (attributes.empty() || attributes[0] != 0xA0) return false;
  attributes[0] = 0x31;
  return !signature.empty();
}

}  // namespace tessmoor::testing
