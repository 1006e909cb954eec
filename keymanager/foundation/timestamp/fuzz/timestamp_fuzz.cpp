// Time-stamp responses from outside (a page's VELKTimestamp), decoded and
// verified against the time-stamping authority the seeds were made by: its
// root (tsa_root.der) is in the private root's ROOT store and trusted, so
// a seed's response can pass every check. Every output follows the
// two-call rule, and a verified imprint is the digest it was checked
// against. The input:
//   check (1 byte): 0 the token alone, 1 against a digest, 2 against a
//     message, 3 the token alone with the authority's certificate
//     (tsa.der) handed in, for a token without one
//   digest algorithm (1 byte) of a message: MD5, SHA-1, SHA-256 or SM3
//   length (2 bytes, big-endian) and the digest or message
//   the response (DER)
#include "foundation/certificate/trusted_issuer_keys.h"
#include "foundation/timestamp/timestamp.h"

#include "buffer_check.h"
#include "private_root.h"
#include "root_store.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace tessmoor;
using fuzzcheck::TwoCalls;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFixture(const char* name) {
  std::ifstream in(std::string(VELK_FUZZ_SOURCE_DIR) + "/" + name, std::ios::binary);
  Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.empty()) abort();
  return bytes;
}

std::string KeyHex(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) abort();
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < ASN1_STRING_length(bits); ++i) {
    out += kDigits[ASN1_STRING_get0_data(bits)[i] >> 4];
    out += kDigits[ASN1_STRING_get0_data(bits)[i] & 0xF];
  }
  X509_free(cert);
  return out;
}

Bytes g_tsa;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinput::UsePrivateRoot();
  const Bytes root = ReadFixture("tsa_root.der");
  fuzzinput::AddToRootStore(root);
  SetTrustedIssuerKeys({{}, {KeyHex(root)}});
  g_tsa = ReadFixture("tsa.der");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int check = data[0] & 3;
  static constexpr uint32_t kAlgorithms[] = {0x200, 0x400, 0x800, 0x4000};
  const uint32_t algorithm = kAlgorithms[data[1] & 3];
  const size_t length = std::min<size_t>((size_t{data[2]} << 8) | data[3], size - 4);
  const std::span<const uint8_t> other(data + 4, length);
  const uint8_t* response = data + 4 + length;
  const auto responseLength = static_cast<uint32_t>(size - 4 - length);

  CTimestamp timestamp;
  if (timestamp.decode(response, responseLength) != KMR_SUCCESS) return 0;
  TwoCalls<uint8_t>([&](uint8_t* out, uint32_t* n) { return timestamp.get_cert(out, n); });
  TwoCalls<uint8_t>([&](uint8_t* out, uint32_t* n) { return timestamp.get_signature(out, n); });
  TwoCalls<uint8_t>([&](uint8_t* out, uint32_t* n) { return timestamp.get_timestamp(out, n); });
  uint32_t imprintAlgorithm = 0;
  TwoCalls<uint8_t>([&](uint8_t* out, uint32_t* n) { return timestamp.get_msgImprint(&imprintAlgorithm, out, n); });
  tm local{};
  timestamp.get_localTime(&local);

  KeyManagerResult verdict = KMR_FAILED;
  switch (check) {
    case 0: verdict = timestamp.verify({}); break;
    case 1: verdict = timestamp.verify(other, {}); break;
    case 2: verdict = timestamp.verifyMessage(other, algorithm, {}, u"", {}); break;
    default: verdict = timestamp.verify(g_tsa); break;
  }
  if (verdict == KMR_SUCCESS && check == 1) {
    uint32_t n = 0;
    if (timestamp.get_msgImprint(&imprintAlgorithm, nullptr, &n) != KMR_SUCCESS) abort();
    Bytes imprint(n);
    if (timestamp.get_msgImprint(&imprintAlgorithm, imprint.data(), &n) != KMR_SUCCESS) abort();
    imprint.resize(n);
    if (!std::equal(imprint.begin(), imprint.end(), other.begin(), other.end())) abort();
  }
  return 0;
}
