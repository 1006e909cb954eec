// Envelopes from outside through CEnvelopedData: held and handed back by
// the two-call rule, and the wrapped session key classified by algorithm
// and form. The two classifiers agree with each other and with the
// envelope reader fed the header such a key would have.
#include "foundation/crypto/enveloped_data.h"
#include "foundation/crypto/envelope.h"

#include "buffer_check.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace tessmoor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto length = static_cast<uint32_t>(size);
  CEnvelopedData envelope;
  if (envelope.SetEnvelopedData(data, length) == KMR_SUCCESS) {
    fuzzcheck::TwoCalls<uint8_t>([&](uint8_t* out, uint32_t* n) { return envelope.GetEnvelopedData(out, n); });
    std::vector<uint8_t> back(size);
    uint32_t n = length;
    if (envelope.GetEnvelopedData(back.data(), &n) != KMR_SUCCESS || n != length ||
        std::memcmp(back.data(), data, size) != 0)
      abort();
  } else if (size != 0) {
    abort();
  }

  uint32_t alg = 0, type = 0;
  const KeyManagerResult algResult = CEnvelopedData::GetEnvelopAlg(data, length, &alg);
  const KeyManagerResult typeResult = CEnvelopedData::GetEnvelopType(data, length, &type);
  // PKCS#7 has a form but no algorithm of its own; otherwise both or neither.
  if (typeResult == KMR_SUCCESS && type == ENVELOPE_P7) {
    if (algResult != KMR_INVALID_DATA || alg != 0) abort();
  } else if ((algResult == KMR_SUCCESS) != (typeResult == KMR_SUCCESS)) {
    abort();
  }
  if (algResult == KMR_SUCCESS) {
    if (alg != ENVELOPE_ALG_RSA && alg != ENVELOPE_ALG_SM2) abort();
    if (alg == ENVELOPE_ALG_RSA && type != ENVELOPE_P1) abort();
    EnvelopeForm form{};
    if (ClassifyEnvelope(MakeP1EnvelopeHeader({data, size}), form) != KMR_SUCCESS) abort();
  }
  return 0;
}
