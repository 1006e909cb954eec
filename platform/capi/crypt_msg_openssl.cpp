// The algorithm tables, certificate reading and the two steps a message
// hands to the provider: signing a digest and deciphering a content key's
// content.
#include "crypt_msg.h"

#include <openssl/objects.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace velk::capi {
namespace {

// ALG_IDs for the AES rows of the cipher table. ProviderDecrypt writes them into SIMPLEBLOB
// headers.
constexpr ALG_ID kAes128 = 0x660E;
constexpr ALG_ID kAes192 = 0x660F;
constexpr ALG_ID kAes256 = 0x6610;
// Chunks deciphered per provider call: whole blocks of every cipher.
constexpr std::size_t kDecryptChunk = 0x10000;

// Each row holds an OpenSSL NID, the provider's ALG_ID and the name EVP_MD_fetch takes. FindDigest
// matches rows by NID alone.
const std::array<DigestRow, 3> kDigests = {{
    {NID_sha1, CALG_SHA1, "SHA1"},
    {NID_sha256, CALG_SHA_256, "SHA256"},
    {NID_md5, CALG_MD5, "MD5"},
}};

const std::array<CipherRow, 5> kCiphers = {{
    {NID_des_ede3_cbc, CALG_3DES, "DES-EDE3-CBC"},
    {NID_des_cbc, CALG_DES, "DES-CBC"},
    {NID_aes_128_cbc, kAes128, "AES-128-CBC"},
    {NID_aes_192_cbc, kAes192, "AES-192-CBC"},
    {NID_aes_256_cbc, kAes256, "AES-256-CBC"},
}};

// OBJ_txt2nid needs a nul-terminated string, hence the copy. Text that names no object yields
// NID_undef, which no row holds, so the lookups return null.
int NidOf(std::string_view oid) {
  const std::string text(oid);
  return OBJ_txt2nid(text.c_str());
}

// Destroys a provider key or hash when the call ends.
template <BOOL (*Destroy)(std::uintptr_t)>
class ProviderObject {
 public:
  ProviderObject() = default;
  ProviderObject(const ProviderObject&) = delete;
  ProviderObject& operator=(const ProviderObject&) = delete;
  // Saves and restores the last error around the destroy, so the error of the call that failed
  // reaches the caller unchanged.
  ~ProviderObject() {
    if (handle_ == 0) return;
    const std::uint32_t error = velk_get_last_error();
    Destroy(handle_);
    velk_set_last_error(error);
  }
  std::uintptr_t* out() { return &handle_; }
  std::uintptr_t get() const { return handle_; }

 private:
  std::uintptr_t handle_ = 0;
};
using ProviderHash = ProviderObject<velk_CryptDestroyHash>;
using ProviderKey = ProviderObject<velk_CryptDestroyKey>;

}  // namespace

// d2i_X509 advances p past the bytes it parsed. A certificate followed by extra bytes is therefore
// dropped, and null or empty blobs give null.
X509Ptr CertificateFromBlob(const velk_cmsg_blob* blob) {
  if (blob == nullptr || blob->pbData == nullptr || blob->cbData == 0) return nullptr;
  const unsigned char* p = blob->pbData;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(blob->cbData)));
  if (cert && p != blob->pbData + blob->cbData) cert.reset();
  return cert;
}

const DigestRow* FindDigest(int nid) {
  const auto found = std::find_if(kDigests.begin(), kDigests.end(),
                                  [nid](const DigestRow& row) { return row.nid == nid; });
  return found == kDigests.end() ? nullptr : &*found;
}
const DigestRow* FindDigest(std::string_view oid) { return FindDigest(NidOf(oid)); }

const CipherRow* FindCipher(int nid) {
  // The CMS triple-DES key-wrap OID resolves to the DES-EDE3-CBC row.
  if (nid == NID_id_smime_alg_CMS3DESwrap) nid = NID_des_ede3_cbc;
  const auto found = std::find_if(kCiphers.begin(), kCiphers.end(),
                                  [nid](const CipherRow& row) { return row.nid == nid; });
  return found == kCiphers.end() ? nullptr : &*found;
}
const CipherRow* FindCipher(std::string_view oid) { return FindCipher(NidOf(oid)); }

Bytes Digest(const DigestRow& digest, std::span<const BYTE> bytes) {
  // The buffer is sized for the largest digest, then cut to the real length, for example 20 bytes
  // for SHA1. An empty result means the fetch or the digest failed.
  Bytes value(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  OpenSslPtr<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(nullptr, digest.name, nullptr));
  if (!md || EVP_Digest(bytes.data(), bytes.size(), value.data(), &length, md.get(), nullptr) != 1)
    return {};
  value.resize(length);
  return value;
}

// HP_HASHVAL installs an already computed digest as the hash value, so the provider signs it
// without hashing again. The first sign call only asks for the length.
Bytes ProviderSign(HCRYPTPROV prov, DWORD keySpec, const DigestRow& digest,
                   std::span<const BYTE> value) {
  ProviderHash hash;
  if (!velk_CryptCreateHash(prov, digest.algorithm, 0, 0, hash.out()) ||
      !velk_CryptSetHashParam(hash.get(), HP_HASHVAL, value.data(), 0))
    return {};
  DWORD length = 0;
  if (!velk_CryptSignHashA(hash.get(), keySpec, nullptr, 0, nullptr, &length)) return {};
  Bytes signature(length);
  if (!velk_CryptSignHashA(hash.get(), keySpec, nullptr, 0, signature.data(), &length)) return {};
  signature.resize(length);
  // The provider writes the signature least significant byte first, while PKCS#7 carries it most
  // significant byte first.
  std::reverse(signature.begin(), signature.end());
  return signature;
}

bool ProviderDecrypt(HCRYPTPROV prov, DWORD keySpec, const CipherRow& cipher,
                     std::span<const BYTE> wrappedKey, std::span<const BYTE> iv,
                     std::span<const BYTE> cipherText, Bytes& plain) {
  // SIMPLEBLOB: header, the wrapping algorithm, the wrapped key least
  // significant byte first.
  Bytes blob = {SIMPLEBLOB, CUR_BLOB_VERSION, 0, 0};
  // Each ALG_ID is written as four bytes, least significant first: the content cipher as the
  // blob's key algorithm, then RSA key exchange as the wrapping one. For example, kAes128 is
  // written as 0E 66 00 00.
  for (const ALG_ID id : {cipher.algorithm, static_cast<ALG_ID>(CALG_RSA_KEYX)})
    for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<BYTE>(id >> shift));
  // PKCS#7 holds the wrapped key most significant byte first, so it is reversed to the provider's
  // order.
  blob.insert(blob.end(), wrappedKey.rbegin(), wrappedKey.rend());

  ProviderKey exchange;
  ProviderKey content;
  // The container's key of keySpec unwraps the SIMPLEBLOB into the content key.
  if (!velk_CryptGetUserKey(prov, keySpec, exchange.out())) return false;
  if (!velk_CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), exchange.get(), 0,
                           content.out()))
    return false;
  // The content key is set to CBC mode with the message's IV before any data is deciphered.
  const DWORD mode = CRYPT_MODE_CBC;
  if (!velk_CryptSetKeyParam(content.get(), KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0) ||
      !velk_CryptSetKeyParam(content.get(), KP_IV, iv.data(), 0))
    return false;
  plain.clear();
  plain.reserve(cipherText.size());
  // The do/while runs at least once, so an empty ciphertext still makes one final call with n = 0.
  // For example, the second chunk starts at 0x10000 and, with a 16-byte IV, takes bytes
  // 0xFFF0..0xFFFF as its IV.
  std::size_t at = 0;
  do {
    // Chunks of 0x10000 bytes end on a block boundary for both 8- and 16-byte blocks.
    const std::size_t n = std::min(kDecryptChunk, cipherText.size() - at);
    // Final is TRUE only for the last chunk, so padding is checked and removed exactly once.
    const bool last = at + n == cipherText.size();
    Bytes chunk(cipherText.begin() + static_cast<std::ptrdiff_t>(at),
                cipherText.begin() + static_cast<std::ptrdiff_t>(at + n));
    // Each chunk after the first starts from the cipher block before it:
    // the chaining a provider keeps anyway, and the chaining itself for
    // one that starts every call from the key's IV.
    if (at >= iv.size() &&
        !velk_CryptSetKeyParam(content.get(), KP_IV, cipherText.data() + at - iv.size(), 0))
      return false;
    // length goes in as the ciphertext size and comes back as the plaintext size. On the last
    // chunk it is shorter by the padding.
    DWORD length = static_cast<DWORD>(n);
    if (!velk_CryptDecrypt(content.get(), 0, last ? TRUE : FALSE, 0, chunk.data(), &length))
      return false;
    plain.insert(plain.end(), chunk.begin(), chunk.begin() + length);
    at += n;
  } while (at < cipherText.size());
  return true;
}

}  // namespace velk::capi
