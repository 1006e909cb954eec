// Detached signatures from outside (a download server's "<file>.sig")
// against the trust anchor the seeds were made for (anchor.pem): the check
// over bytes and the check over a descriptor of the same bytes give the
// same verdict, and nothing leaks on any verdict. The input:
//   content length (2 bytes, big-endian), the content, then the signature.
#include "signature/detached_signature.h"

#include "private_root.h"
#include "velk/unique_fd.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

using velk::signature::Verdict;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinput::UsePrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const std::string anchors = std::string(VELK_FUZZ_SOURCE_DIR) + "/anchor.pem";
  const size_t length = std::min<size_t>((size_t{data[0]} << 8) | data[1], size - 2);
  const std::span<const uint8_t> content(data + 2, length);
  const std::span<const uint8_t> signature(data + 2 + length, size - 2 - length);

  const Verdict fromBytes = velk::signature::VerifyBytes(content, signature, anchors);
  velk::UniqueFd fd(memfd_create("content", MFD_CLOEXEC));
  if (!fd || write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) abort();
  const Verdict fromFile = velk::signature::VerifyDescriptor(fd.get(), signature, anchors);
  if (fromBytes != fromFile || fromBytes == Verdict::NoAnchors || fromBytes == Verdict::ReadError) abort();
  return 0;
}
