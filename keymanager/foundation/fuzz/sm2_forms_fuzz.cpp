// SM2 ciphertexts and signatures from outside, in each of their forms. The
// first byte picks the decoder, the next two the capacity of the output
// buffer; the rest is the input. Outputs stay inside their capacity, and
// what decodes, encoded and decoded again, stays the same.
#include "foundation/crypto/openssl_asn1.h"
#include "foundation/crypto/sm2_cipher.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using namespace tessmoor;

namespace {

constexpr uint8_t kGuard = 0xA5;

// A buffer of the given capacity with guard bytes behind it.
struct Guarded {
  explicit Guarded(size_t capacity) : bytes(capacity + 16, kGuard), capacity(capacity) {}
  std::span<uint8_t> span() { return std::span(bytes.data(), capacity); }
  void Check() const {
    if (std::any_of(bytes.begin() + static_cast<std::ptrdiff_t>(capacity), bytes.end(),
                    [](uint8_t b) { return b != kGuard; }))
      abort();
  }
  std::vector<uint8_t> bytes;
  size_t capacity;
};

std::vector<uint8_t> RawToNormal(std::span<const uint8_t> blob, uint32_t capacity, bool& ok) {
  uint32_t needed = 0;
  ok = false;
  if (CSM2CipherConvert::Raw2Normal(blob, nullptr, &needed) != KMR_SUCCESS) return {};
  Guarded out(capacity);
  uint32_t len = capacity;
  const auto rc = CSM2CipherConvert::Raw2Normal(blob, out.span().data(), &len);
  out.Check();
  if (rc == KMR_BUFFER_TOO_SMALL) {
    if (capacity >= needed) abort();
    return {};
  }
  if (rc != KMR_SUCCESS || len != needed || len > capacity) abort();
  ok = true;
  return {out.bytes.begin(), out.bytes.begin() + len};
}

void FuzzRaw(std::span<const uint8_t> blob, uint32_t capacity) {
  bool ok = false;
  const std::vector<uint8_t> normal = RawToNormal(blob, capacity, ok);
  // 114 and 115 bytes are read as a peer's sign-byte forms, not as written.
  if (!ok || normal.size() == 114 || normal.size() == 115) return;
  Guarded raw(normal.size() - kSm2NormalFixed + sm2blob::kCipher);
  if (CSM2CipherConvert::Normal2Raw(normal, raw.span()) != KMR_SUCCESS) abort();
  raw.Check();
  bool again = false;
  if (RawToNormal(raw.span(), static_cast<uint32_t>(normal.size()), again) != normal || !again) abort();

  std::vector<uint8_t> der;
  if (COpenSSLASN1::i2d_SM2Cipher(blob, der) == KMR_SUCCESS && !IsSm2CipherDer(der)) abort();
}

void FuzzNormal(std::span<const uint8_t> normal, uint32_t capacity) {
  Guarded raw(capacity);
  const auto rc = CSM2CipherConvert::Normal2Raw(normal, raw.span());
  raw.Check();
  if (rc != KMR_SUCCESS) return;
  if (sm2blob::CipherLen(raw.span()) + sm2blob::kCipher > capacity) abort();
}

void FuzzCipherDer(std::span<const uint8_t> der, uint32_t capacity) {
  Guarded blob(capacity);
  const auto rc = COpenSSLASN1::d2i_SM2Cipher(der, blob.span());
  blob.Check();
  if ((rc == KMR_SUCCESS || rc == KMR_BUFFER_TOO_SMALL) != IsSm2CipherDer(der)) abort();
  if (rc != KMR_SUCCESS) return;
  // Encoding keeps the low 32 bytes of each coordinate, so compare from the
  // first re-encoding on.
  std::vector<uint8_t> der2, der3;
  if (COpenSSLASN1::i2d_SM2Cipher(blob.span(), der2) != KMR_SUCCESS) abort();
  Guarded blob2(blob.capacity);
  if (COpenSSLASN1::d2i_SM2Cipher(der2, blob2.span()) != KMR_SUCCESS) abort();
  if (COpenSSLASN1::i2d_SM2Cipher(blob2.span(), der3) != KMR_SUCCESS || der3 != der2) abort();
}

void FuzzSignatureDer(std::span<const uint8_t> der) {
  Sm2SignatureBlob sig;
  sig.bitLength = 512;
  if (COpenSSLASN1::d2i_SM2Signature(der, sig) != KMR_SUCCESS) return;
  std::vector<uint8_t> der2;
  if (COpenSSLASN1::i2d_SM2Signature(sig, der2) != KMR_SUCCESS) abort();
  Sm2SignatureBlob back;
  back.bitLength = 512;
  if (COpenSSLASN1::d2i_SM2Signature(der2, back) != KMR_SUCCESS) abort();
  if (back.r != sig.r || back.s != sig.s) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t capacity = uint32_t{data[1]} << 8 | data[2];
  const std::span<const uint8_t> input(data + 3, size - 3);
  switch (data[0] % 4) {
    case 0: FuzzRaw(input, capacity); break;
    case 1: FuzzNormal(input, capacity); break;
    case 2: FuzzCipherDer(input, capacity); break;
    case 3: FuzzSignatureDer(input); break;
  }
  return 0;
}
