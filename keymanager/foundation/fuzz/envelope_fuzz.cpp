// P1 envelopes from outside: classification and splitting agree on what is
// there, and the parts lie inside the envelope.
#include "foundation/crypto/envelope.h"

#include <cstdint>
#include <cstdlib>

using namespace tessmoor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> envelope(data, size);
  EnvelopeForm form{};
  const auto classified = ClassifyEnvelope(envelope, form);
  P1EnvelopeParts parts;
  const auto split = SplitP1Envelope(envelope, parts);
  if (split == KMR_SUCCESS) {
    if (parts.wrappedKey.data() != data + 4 || parts.content.data() != data + 4 + parts.wrappedKey.size() ||
        4 + parts.wrappedKey.size() + parts.content.size() != size)
      abort();
    if (MakeP1EnvelopeHeader(parts.wrappedKey) != std::vector<uint8_t>(data, data + 4 + parts.wrappedKey.size()))
      abort();
  }
  // A classified P1 envelope (every form but PKCS#7) always splits.
  if (classified == KMR_SUCCESS && form != EnvelopeForm::Pkcs7 && split != KMR_SUCCESS) abort();
  return 0;
}
