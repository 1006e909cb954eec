// Key blobs from outside through CryptImportKey of the software provider
// (PUBLICKEYBLOB, PRIVATEKEYBLOB, SIMPLEBLOB unwrapped by the fixed
// recipient's exchange key): a key imported exports to a blob that imports
// to the same key, and a session key enciphers what it deciphers again,
// also after a round through a SIMPLEBLOB. Key pairs go to a scratch
// container (or a verification context), never over the recipient's. The
// input:
//   where (1 byte): bit 0 a verification context instead of a container;
//     bit 1 the recipient's exchange key handed as the unwrapping key
//   flags (1 byte): bit 0 CRYPT_EXPORTABLE, bit 1 CRYPT_NO_SALT, bit 2
//     CRYPT_OAEP
//   the blob
#include "soft_provider.h"
#include "private_root.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

HCRYPTPROV g_recipient = 0, g_scratch = 0, g_verify = 0;
HCRYPTKEY g_exchange = 0;

Bytes Export(HCRYPTKEY key, HCRYPTKEY wrapping, DWORD type) {
  DWORD length = 0;
  if (!velk_CryptExportKey(key, wrapping, type, 0, nullptr, &length)) return {};
  Bytes blob(length + 8, 0xA5);
  DWORD stated = length;
  if (!velk_CryptExportKey(key, wrapping, type, 0, blob.data(), &stated) || stated > length) abort();
  for (size_t i = length; i < blob.size(); ++i) {
    if (blob[i] != 0xA5) abort();  // nothing past the stated capacity
  }
  blob.resize(stated);
  return blob;
}

// Exported, imported into the verification context and exported again:
// the same blob.
void ExportsTheSameKey(HCRYPTKEY key, DWORD type) {
  const Bytes first = Export(key, 0, type);
  if (first.empty()) abort();
  HCRYPTKEY again = 0;
  if (!velk_CryptImportKey(g_verify, first.data(), static_cast<DWORD>(first.size()), 0, CRYPT_EXPORTABLE, &again))
    abort();
  if (Export(again, 0, type) != first) abort();
  velk_CryptDestroyKey(again);
}

// A session key's cipher text of a fixed message; empty when the key does
// not encipher (an algorithm the library lacks).
Bytes Encipher(HCRYPTKEY key) {
  Bytes data(64, 0);
  const Bytes plain = {'a', ' ', 'p', 'a', 'g', 'e', '\'', 's', ' ', 'm', 'e', 's', 's', 'a', 'g', 'e', '.', '.', '!'};
  std::copy(plain.begin(), plain.end(), data.begin());
  DWORD length = static_cast<DWORD>(plain.size());
  if (!velk_CryptEncrypt(key, 0, TRUE, 0, data.data(), &length, static_cast<DWORD>(data.size()))) return {};
  if (length > data.size()) abort();
  data.resize(length);
  Bytes back = data;
  DWORD backLength = length;
  if (!velk_CryptDecrypt(key, 0, TRUE, 0, back.data(), &backLength)) abort();
  back.resize(backLength);
  if (back != plain) abort();
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinput::UsePrivateRoot();
  fuzzinput::RegisterSoftProvider();
  g_recipient = fuzzinput::RecipientContainer("fuzz-recipient");
  g_scratch = fuzzinput::RecipientContainer("fuzz-scratch");
  if (!velk_CryptAcquireContextA(&g_verify, nullptr, fuzzinput::kSoftProvider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
      !velk_CryptGetUserKey(g_recipient, AT_KEYEXCHANGE, &g_exchange))
    abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool verifyContext = (data[0] & 1) != 0;
  const bool unwrapping = (data[0] & 2) != 0;
  static constexpr DWORD kFlagBits[] = {CRYPT_EXPORTABLE, CRYPT_NO_SALT, 0x40 /* CRYPT_OAEP */};
  DWORD flags = 0;
  for (int bit = 0; bit < 3; ++bit) flags |= (data[1] >> bit & 1) != 0 ? kFlagBits[bit] : 0;
  const Bytes blob(data + 2, data + size);
  const bool pair = blob[0] == PRIVATEKEYBLOB;
  const HCRYPTPROV prov = verifyContext ? g_verify : pair ? g_scratch : g_recipient;
  const HCRYPTKEY with = unwrapping && prov == g_recipient ? g_exchange : 0;

  HCRYPTKEY key = 0;
  if (!velk_CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), with, flags, &key)) return 0;
  const bool exportable = (flags & CRYPT_EXPORTABLE) != 0;
  if (blob[0] == PUBLICKEYBLOB) {
    ExportsTheSameKey(key, PUBLICKEYBLOB);
  } else if (pair) {
    ExportsTheSameKey(key, PUBLICKEYBLOB);
    if (exportable) ExportsTheSameKey(key, PRIVATEKEYBLOB);
    if (!exportable && !Export(key, 0, PRIVATEKEYBLOB).empty()) abort();
  } else if (blob[0] == SIMPLEBLOB) {
    const Bytes cipher = Encipher(key);
    const Bytes wrapped = Export(key, g_exchange, SIMPLEBLOB);
    if (wrapped.empty() == exportable) abort();  // wrapped again exactly when it may be
    HCRYPTKEY again = 0;
    if (!wrapped.empty()) {
      if (!velk_CryptImportKey(g_recipient, wrapped.data(), static_cast<DWORD>(wrapped.size()), g_exchange, 0, &again))
        abort();
      if (Encipher(again) != cipher) abort();
      velk_CryptDestroyKey(again);
    }
  }
  if (!velk_CryptDestroyKey(key)) abort();
  return 0;
}
