// Key blobs from outside through CryptImportKey's worker: PUBLICKEYBLOB,
// PRIVATEKEYBLOB and SIMPLEBLOB, on a provider context whose token is an
// in-process stand-in served through the engine's SKF table (no library,
// no reader). The input:
//   key (1 byte): the unwrapping key handed with a SIMPLEBLOB, by its low
//     two bits: none, the container's RSA exchange key (2048 bits), its SM2
//     exchange key, or an imported public key (no container)
//   flags (1 byte): CRYPT_EXPORTABLE, CRYPT_NO_SALT, CRYPT_OAEP or another
//   answer length (2 bytes, big-endian), then the token's answer: what its
//     private-key operation or SM2 decryption gives back (the length it
//     claims is the answer's, whatever the capacity; the bytes written stop
//     at the capacity)
//   the blob
// An imported public key exports to a blob that imports to the same key;
// an imported session key has one of the lengths a session key can have.
#include "key_object.h"
#include "key_workers.h"
#include "live_handles.h"
#include "prov_context.h"
#include "bound_libraries.h"
#include "private_root.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

using namespace dornfel;

namespace {

using Bytes = std::vector<uint8_t>;

std::span<const uint8_t> g_answer;
HCONTAINER const kContainer = reinterpret_cast<HCONTAINER>(std::uintptr_t{0xC0});
HCRYPTPROV g_prov = 0;
HCRYPTKEY g_rsaKey = 0, g_sm2Key = 0, g_publicKey = 0;
int g_imports = 0;

ULONG Answer(BYTE* out, ULONG* length) {
  const size_t n = std::min<size_t>(g_answer.size(), *length);
  std::memcpy(out, g_answer.data(), n);
  *length = static_cast<ULONG>(g_answer.size());
  return SAR_OK;
}
ULONG RsaPrivateKeyOperation(HCONTAINER container, ULONG, BYTE* input, ULONG inputLength, BYTE* output,
                             ULONG* outputLength) {
  if (container != kContainer || input == nullptr || inputLength == 0) abort();
  return Answer(output, outputLength);
}
ULONG EccDecrypt(HCONTAINER container, ULONG, PECCCIPHERBLOB cipher, BYTE* plain, ULONG* plainLength) {
  if (container != kContainer || cipher == nullptr || cipher->CipherLen > ECCCIPHERBLOB_CIPHER_AREA_LEN) abort();
  return Answer(plain, plainLength);
}
ULONG ImportRsaKeyPair(HCONTAINER container, ULONG, RSAPRIVATEKEYBLOBEX key) {
  if (container != kContainer || (key.BitLen != 1024 && key.BitLen != 2048)) abort();
  ++g_imports;
  return SAR_OK;
}

HCRYPTKEY AddKey(KeyObject key) {
  key.owner = g_prov;
  return Keys().Add(std::make_shared<KeyObject>(std::move(key)), g_prov);
}

// Export of a public key: by the two-call rule, nothing past the capacity.
Bytes ExportPublic(HCRYPTKEY key) {
  DWORD length = 0;
  if (!KivCPExportKey_Api(g_prov, key, 0, PUBLICKEYBLOB, 0, nullptr, &length)) return {};
  Bytes blob(length + 8, 0xA5);
  DWORD stated = length;
  if (!KivCPExportKey_Api(g_prov, key, 0, PUBLICKEYBLOB, 0, blob.data(), &stated) || stated > length) abort();
  if (std::any_of(blob.begin() + length, blob.end(), [](uint8_t b) { return b != 0xA5; })) abort();
  blob.resize(stated);
  return blob;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinput::UsePrivateRoot();
  // No library is configured under the private root: the table keeps what
  // is set here.
  LoadBoundLibraries();
  auto& table = const_cast<SkfFunctions&>(SkfTable());
  table.IntRSAPriKeyOperation = &RsaPrivateKeyOperation;
  table.IntECCDecrypt = &EccDecrypt;
  table.ImportRSAKeyPairEx = &ImportRsaKeyPair;

  TokenConnection token;
  token.container = kContainer;
  auto context = std::make_shared<ProvContext>(std::move(token));
  context->containerName = "fuzz";
  g_prov = Contexts().Add(context, 0);
  RsaKey rsa;
  rsa.publicKey.BitLen = 2048;
  rsa.publicKey.Modulus[MAX_RSA_MODULUS_LEN - 1] = 1;
  rsa.container = kContainer;
  g_rsaKey = AddKey(KeyObject{0, CALG_RSA_KEYX, false, rsa});
  Sm2Key sm2;
  sm2.publicKey.BitLen = 256;
  sm2.container = kContainer;
  g_sm2Key = AddKey(KeyObject{0, CALG_SM2_KEYX, false, sm2});
  rsa.container = nullptr;
  g_publicKey = AddKey(KeyObject{0, CALG_RSA_KEYX, false, rsa});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const HCRYPTKEY unwrapping[] = {0, g_rsaKey, g_sm2Key, g_publicKey};
  const HCRYPTKEY with = unwrapping[data[0] & 3];
  static constexpr DWORD kFlags[] = {0, CRYPT_EXPORTABLE, CRYPT_NO_SALT, 0x40 /* CRYPT_OAEP */, 0x10000};
  const DWORD flags = kFlags[data[1] % 5];
  const size_t answerLength = std::min<size_t>((size_t{data[2]} << 8) | data[3], size - 4);
  g_answer = {data + 4, answerLength};
  const Bytes blob(data + 4 + answerLength, data + size);

  HCRYPTKEY key = 0;
  const int importsBefore = g_imports;
  const BOOL imported = KivCPImportKey_Api(g_prov, blob.data(), static_cast<DWORD>(blob.size()), with, flags, &key);
  if (!imported) {
    if (g_imports != importsBefore) abort();
    return 0;
  }
  const std::shared_ptr<KeyObject> object = Keys().Find(key);
  if (!object || object->owner != g_prov) abort();
  if (const auto* session = std::get_if<SessionKey>(&object->material)) {
    if (session->keyLength == 0 || session->keyLength > session->key.size()) abort();
  } else if (blob[0] == PUBLICKEYBLOB) {
    // Exported and imported again: the same key, exported the same.
    const Bytes first = ExportPublic(key);
    if (first.empty()) abort();
    HCRYPTKEY again = 0;
    if (!KivCPImportKey_Api(g_prov, first.data(), static_cast<DWORD>(first.size()), 0, 0, &again)) abort();
    if (ExportPublic(again) != first) abort();
    KivCPDestroyKey_Api(g_prov, again);
  } else if (blob[0] == PRIVATEKEYBLOB && g_imports != importsBefore + 1) {
    abort();
  }
  if (!KivCPDestroyKey_Api(g_prov, key)) abort();
  return 0;
}
