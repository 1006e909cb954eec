// Card state files from outside. The first input byte picks the form:
//   0  the file as it is (its checksum too)
//   1  a body: header, length and checksum are put around it
//   2  a file without its checksum: the checksum is appended
// What loads encodes to a file that loads to the same encoding again.
#include "state_file.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void appendSha256(Bytes& file) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(file.data(), file.size(), digest, &length, EVP_sha256(), nullptr) != 1) abort();
  file.insert(file.end(), digest, digest + length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  Bytes file;
  switch (data[0] % 3) {
    case 0:
      file.assign(rest.begin(), rest.end());
      break;
    case 1: {
      file = {'T', 'S', 'I', 'M', 'C', 'A', 'R', 'D', tokensim::kStateFormatVersion >> 8,
              tokensim::kStateFormatVersion & 0xFF};
      for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<std::uint8_t>(rest.size() >> shift));
      file.insert(file.end(), rest.begin(), rest.end());
      appendSha256(file);
      break;
    }
    case 2:
      file.assign(rest.begin(), rest.end());
      appendSha256(file);
      break;
  }
  std::string error;
  const auto state = tokensim::decodeState(file, &error);
  if (!state) {
    if (error.empty()) abort();
    return 0;
  }
  const Bytes encoded = tokensim::encodeState(*state);
  const auto again = tokensim::decodeState(encoded, &error);
  if (!again) {
    fprintf(stderr, "encoded state does not load: %s\n", error.c_str());
    abort();
  }
  if (tokensim::encodeState(*again) != encoded) abort();
  return 0;
}
