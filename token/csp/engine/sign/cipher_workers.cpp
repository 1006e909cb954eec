// Encryption and decryption. Any non-zero final flag means the final
// block; padding is removed only when it is well formed.
#include "cipher_workers.h"

#include "engine_log.h"
#include "hash_object.h"
#include "hash_workers.h"
#include "key_object.h"
#include "live_handles.h"
#include "padding.h"
#include "prov_context.h"
#include "token_functions.h"
#include "velk/platform.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace dornfel {
namespace {

constexpr char kUnit[] = "Dornfel_Cipher";
// A size query on a session key, made with a null buffer, gets this fixed figure rather than the
// length the data would need.
constexpr DWORD kSessionSizeQuery = 2048;
// The fixed answer to an SM2 encryption size query.
constexpr DWORD kSm2EncryptQuery = 612;
// The largest SM2 plaintext. It is also the smallest buffer EncryptSm2 accepts and the answer to
// an SM2 decryption size query.
constexpr DWORD kMaxSm2Plain = 256;
constexpr std::size_t kCipherHeader = ECCCIPHERBLOB_HEADER_LEN;

// Logs the message with its line and a value, sets the last error and returns FALSE.
BOOL Fail(int line, std::string_view message, std::uint32_t error, std::uint32_t value = 0) {
  EngineLog(kLogError, kUnit, line, message, value);
  velk_set_last_error(error);
  return FALSE;
}

// Bytes wiped when the call ends: plaintexts pass through them.
class WorkBuffer {
 public:
  explicit WorkBuffer(std::size_t size) : bytes_(size, 0) {}
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;
  ~WorkBuffer() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  BYTE* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  // Checks no bounds; callers pass lengths within the size they allocated.
  std::span<BYTE> span(std::size_t length) { return {bytes_.data(), length}; }

 private:
  std::vector<BYTE> bytes_;
};

// DES and triple DES use 8-byte blocks; every other session algorithm here is treated as using 16.
std::size_t BlockSize(ALG_ID algorithm) {
  return algorithm == CALG_DES || algorithm == CALG_3DES ? 8 : 16;
}

// The token's algorithm identifier for a session key.
ULONG TokenAlgorithm(ALG_ID algorithm, const SessionKey& key) {
  if (algorithm == CALG_SM1) return SGD_SM1_ECB;
  if (algorithm == CALG_SM4) return SGD_SM4_ECB;
  // SM1 and SM4 always map to their ECB identifiers. The others take a family from the key length
  // (24 bytes or not) and put the mode in the low nibble. A 16-byte CBC key gives 0x2002, and any
  // mode other than the three named ones falls back to the CBC value.
  const ULONG family = key.keyLength == 24 ? 0x4000 : 0x2000;
  switch (key.mode) {
    case CRYPT_MODE_ECB: return family | 0x1;
    case CRYPT_MODE_CFB: return family | 0x4;
    case CRYPT_MODE_OFB: return family | 0x8;
    default: return family | 0x2;
  }
}

BOOL FeedHash(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* data, DWORD length) {
  // With no hash handle there is nothing to feed, which counts as success.
  if (hHash == 0) return TRUE;
  return KivCPHashData_Api(hProv, hHash, data, length, 0);
}

// Hashes the plaintext once the call can no longer be refused, right before
// the ciphertext replaces it: a caller that retries a refused call with a
// larger buffer gets its data hashed once.
using PlainHash = std::function<BOOL()>;

// Whether the token runs the key in CBC, whose chain carries over from one
// piece of a message to the next.
bool Chained(ALG_ID algorithm, const SessionKey& session) {
  // Only DES and triple DES chain, and only when their mode nibble is the CBC value. That includes
  // modes that fell through to it.
  return (algorithm == CALG_DES || algorithm == CALG_3DES) &&
         (TokenAlgorithm(algorithm, session) & 0xF) == 0x2;
}

// The IV of this piece: the key's at the start of a message, else the last
// cipher block of the piece before.
std::span<const BYTE> PieceIv(const SessionKey& session) {
  // Both sources are read for ivLength bytes, so an imported key, whose ivLength is 0, passes an
  // empty IV either way.
  return {session.chaining ? session.chain.data() : session.iv.data(), session.ivLength};
}

// After a piece: a final one ends the message (the key's IV returns), any
// other leaves its last cipher block as the chain.
void ChainAfter(ALG_ID algorithm, SessionKey& session, bool final, std::span<const BYTE> cipher,
                std::size_t block) {
  // Chaining also stops when the piece is shorter than a block or the chain store cannot hold one.
  // A 24-byte DES piece keeps its bytes 16 to 23 as the next IV.
  if (final || !Chained(algorithm, session) || cipher.size() < block || block > session.chain.size()) {
    session.chaining = false;
    return;
  }
  std::copy(cipher.end() - static_cast<std::ptrdiff_t>(block), cipher.end(), session.chain.begin());
  session.chaining = true;
}

BOOL EncryptSession(const ProvContext& context, const KeyObject& key, SessionKey& session,
                    bool final, BYTE* pbData, DWORD* pdwDataLen, DWORD cbBufLen,
                    const PlainHash& hashPlain) {
  if (pbData == nullptr) {
    *pdwDataLen = kSessionSizeQuery;
    return TRUE;
  }
  const std::size_t block = BlockSize(key.algorithm);
  const std::size_t length = *pdwDataLen;
  // Every piece before the last must be whole blocks, so the chain stays aligned.
  if (!final && length % block != 0)
    return Fail(__LINE__, "KivCPEncrypt_Api-->block", NTE_BAD_DATA, *pdwDataLen);
  // With padding on, a final piece always gains 1 to block bytes, each of value pad. With a block
  // of 8, 13 bytes gain 3 to make 16, and 16 bytes gain a full block to make 24.
  const std::size_t pad = final && session.padding == 1 ? block - length % block : 0;
  const std::size_t total = length + pad;
  // Refused before hashing, so a retry with a bigger buffer hashes the plaintext only once; the
  // caller also learns the size needed.
  if (total > cbBufLen) {
    *pdwDataLen = static_cast<DWORD>(total);
    return Fail(__LINE__, "KivCPEncrypt_Api-->cbBufLen", NTE_BAD_LEN, cbBufLen);
  }
  // Reached only with padding off and no data. The empty input is still hashed, and a final piece
  // still ends the chain.
  if (total == 0) {
    if (!hashPlain()) return FALSE;
    if (final) session.chaining = false;
    return TRUE;
  }
  WorkBuffer plain(total);
  std::memcpy(plain.data(), pbData, length);
  std::fill(plain.data() + length, plain.data() + total, static_cast<BYTE>(pad));
  // Allows one block of headroom for the token's output.
  WorkBuffer cipher(total + block);
  ULONG written = 0;
  const ULONG result = KivCspHelp_SymmEncrypt(
      context.token.device, session.key.data(), TokenAlgorithm(key.algorithm, session),
      PieceIv(session), plain.span(total), cipher.span(cipher.size()), &written);
  if (result != SAR_OK) return Fail(__LINE__, "KivCPEncrypt_Api-->KivCspHelp_SymmEncrypt", NTE_FAIL, result);
  // The token's output must also fit the caller's buffer, which the check on total alone does not
  // ensure.
  if (written > cbBufLen) {
    *pdwDataLen = written;
    return Fail(__LINE__, "KivCPEncrypt_Api-->result", NTE_BAD_LEN, written);
  }
  // Hashing comes after every refusal and before the ciphertext overwrites the plaintext in
  // pbData.
  if (!hashPlain()) return FALSE;
  // The chain is taken from the new ciphertext.
  ChainAfter(key.algorithm, session, final, cipher.span(written), block);
  std::memcpy(pbData, cipher.data(), written);
  *pdwDataLen = written;
  return TRUE;
}

BOOL DecryptSession(const ProvContext& context, const KeyObject& key, SessionKey& session,
                    bool final, BYTE* pbData, DWORD* pdwDataLen) {
  if (pbData == nullptr) {
    *pdwDataLen = kSessionSizeQuery;
    return TRUE;
  }
  const std::size_t block = BlockSize(key.algorithm);
  const std::size_t length = *pdwDataLen;
  // Every piece, final or not, must be whole blocks.
  if (length % block != 0)
    return Fail(__LINE__, "KivCPDecrypt_Api-->block", NTE_BAD_DATA, *pdwDataLen);
  if (length == 0) {
    // An empty final piece cannot carry the padding bytes that must end the message.
    if (final && session.padding == 1) return Fail(__LINE__, "KivCPDecrypt_Api-->padding", NTE_BAD_DATA);
    if (final) session.chaining = false;
    return TRUE;
  }
  WorkBuffer plain(length + block);
  ULONG written = 0;
  const ULONG result = KivCspHelp_SymmDecrypt(
      context.token.device, session.key.data(), TokenAlgorithm(key.algorithm, session),
      PieceIv(session), {pbData, length}, plain.span(plain.size()), &written);
  if (result != SAR_OK) return Fail(__LINE__, "KivCPDecrypt_Api-->KivCspHelp_SymmDecrypt", NTE_FAIL, result);
  // Decryption must give back exactly as many bytes as it took.
  if (written != length) return Fail(__LINE__, "KivCPDecrypt_Api-->length", NTE_BAD_LEN, written);
  std::size_t kept = written;
  if (final && session.padding == 1) {
    // PKCS#5: n bytes of value n, 1 <= n <= the block size.
    const std::size_t n = plain.data()[written - 1];
    // For example, a last byte of 3 with the two bytes before it also 3 keeps written - 3 bytes. A
    // last byte of 0 or above the block size, or any mismatch, fails the call.
    if (n == 0 || n > block ||
        !std::all_of(plain.data() + written - n, plain.data() + written,
                     [n](BYTE b) { return b == n; }))
      return Fail(__LINE__, "KivCPDecrypt_Api-->padding", NTE_BAD_DATA);
    kept -= n;
  }
  // Must run before the memcpy, because the chain is the ciphertext's last block and the plaintext
  // is about to overwrite it.
  ChainAfter(key.algorithm, session, final, {pbData, length}, block);
  std::memcpy(pbData, plain.data(), kept);
  *pdwDataLen = static_cast<DWORD>(kept);
  return TRUE;
}

BOOL EncryptRsa(const ProvContext& context, RsaKey& rsa, BYTE* pbData, DWORD* pdwDataLen,
                DWORD cbBufLen, const PlainHash& hashPlain) {
  // k is the modulus length in bytes, 256 for 2048 bits, and it is the answer to both RSA size
  // queries.
  const DWORD k = rsa.publicKey.BitLen / 8;
  if (pbData == nullptr) {
    *pdwDataLen = k;
    return TRUE;
  }
  if (cbBufLen < k) {
    *pdwDataLen = k;
    return Fail(__LINE__, "KivCPEncrypt_Api-->cbBufLen", NTE_BAD_LEN, cbBufLen);
  }
  // PKCS#1 type 2 padding needs 11 bytes, so a 2048-bit key takes at most 245 bytes of data. The k
  // < 11 test keeps k - 11 from wrapping around.
  if (k < 11 || *pdwDataLen > k - 11)
    return Fail(__LINE__, "KivCPEncrypt_Api-->dwDataLen", NTE_BAD_DATA, *pdwDataLen);
  WorkBuffer block(k);
  if (PKCS1_EncPad(block.span(k), {pbData, *pdwDataLen}, rsa.publicKey.BitLen) != 0)
    return Fail(__LINE__, "KivCPEncrypt_Api-->PKCS1_EncPad", NTE_FAIL);
  std::vector<BYTE> cipher(k);
  ULONG written = k;
  const ULONG result = KivCspHelp_ExtRSAPubKeyOperation(context.token.device, &rsa.publicKey,
                                                        block.data(), k, cipher.data(), &written);
  if (result != SAR_OK || written != k)
    return Fail(__LINE__, "KivCPEncrypt_Api-->KivCspHelp_ExtRSAPubKeyOperation", NTE_FAIL, result);
  // The token returns big-endian, and the caller receives the result least significant byte first.
  ReverseBytes(cipher);
  if (!hashPlain()) return FALSE;
  std::memcpy(pbData, cipher.data(), k);
  *pdwDataLen = k;
  return TRUE;
}

BOOL DecryptRsa(const ProvContext& context, const KeyObject& key, const RsaKey& rsa,
                BYTE* pbData, DWORD* pdwDataLen) {
  const DWORD k = rsa.publicKey.BitLen / 8;
  if (pbData == nullptr) {
    *pdwDataLen = k;
    return TRUE;
  }
  // The ciphertext may be shorter than k but not longer.
  if (*pdwDataLen > k) return Fail(__LINE__, "KivCPDecrypt_Api-->dwDataLen", NTE_BAD_DATA, *pdwDataLen);
  if (rsa.container == nullptr) return Fail(__LINE__, "KivCPDecrypt_Api-->container", NTE_BAD_KEY);
  std::vector<BYTE> cipher(pbData, pbData + *pdwDataLen);
  // Reversed back to big-endian for the token.
  ReverseBytes(cipher);
  WorkBuffer block(k);
  ULONG written = 0;
  const BOOL signing = key.algorithm == CALG_RSA_SIGN ? TRUE : FALSE;
  const ULONG result = WithPinRetry(context.token.application, [&] {
    // Reset before each attempt, because the call rewrites it.
    written = k;
    return KivCspHelp_RSAPriKeyOperation(rsa.container, signing, cipher.data(),
                                         static_cast<ULONG>(cipher.size()), block.data(), &written);
  });
  if (result != SAR_OK || written > k)
    return Fail(__LINE__, "KivCPDecrypt_Api-->KivCspHelp_RSAPriKeyOperation", NTE_FAIL, result);
  // The plaintext goes over the ciphertext and never beyond it.
  std::uint32_t plainLength = 0;
  // The bit length given to unpadding comes from the token's result length, not from the key.
  if (PKCS1_EncUnPad(written * 8, block.span(written), {pbData, *pdwDataLen}, &plainLength) != 0)
    return Fail(__LINE__, "KivCPDecrypt_Api-->PKCS1_EncUnPad", NTE_FAIL);
  *pdwDataLen = plainLength;
  return TRUE;
}

BOOL EncryptSm2(const ProvContext& context, Sm2Key& sm2, BYTE* pbData, DWORD* pdwDataLen,
                DWORD cbBufLen, const PlainHash& hashPlain) {
  // A size query gets a fixed answer rather than the size of this data.
  if (pbData == nullptr) {
    *pdwDataLen = kSm2EncryptQuery;
    return TRUE;
  }
  const DWORD length = *pdwDataLen;
  if (length > kMaxSm2Plain)
    return Fail(__LINE__, "KivCPEncrypt_Api-->dwDataLen", NTE_BAD_DATA, length);
  // The buffer must hold the record header plus the plaintext, and never less than 256 bytes, so
  // even a short plaintext needs at least 256.
  const DWORD needed = std::max<DWORD>(kMaxSm2Plain, kCipherHeader + length);
  if (cbBufLen < needed) {
    *pdwDataLen = needed;
    return Fail(__LINE__, "KivCPEncrypt_Api-->cbBufLen", NTE_BAD_LEN, cbBufLen);
  }
  WorkBuffer plain(length + 1);
  std::memcpy(plain.data(), pbData, length);
  std::vector<BYTE> record(ECCCIPHERBLOB_FULL_LEN, 0);
  const ULONG result = KivCspHelp_ExtECCEncrypt(context.token.device, &sm2.publicKey, plain.data(),
                                                length,
                                                reinterpret_cast<ECCCIPHERBLOB*>(record.data()));
  if (result != SAR_OK) return Fail(__LINE__, "KivCPEncrypt_Api-->KivCspHelp_ExtECCEncrypt", NTE_FAIL, result);
  if (!hashPlain()) return FALSE;
  // Only the header and as many cipher bytes as there were plaintext bytes are returned; the rest
  // of the record is dropped.
  std::memcpy(pbData, record.data(), kCipherHeader + length);
  *pdwDataLen = static_cast<DWORD>(kCipherHeader + length);
  return TRUE;
}

BOOL DecryptSm2(const ProvContext& context, const KeyObject& key, const Sm2Key& sm2,
                BYTE* pbData, DWORD* pdwDataLen) {
  // A size query gets the largest plaintext size.
  if (pbData == nullptr) {
    *pdwDataLen = kMaxSm2Plain;
    return TRUE;
  }
  const DWORD length = *pdwDataLen;
  // The record must lie within the data: its header and its cipher length.
  if (length < kCipherHeader || length > kCipherHeader + kMaxSm2Plain)
    return Fail(__LINE__, "KivCPDecrypt_Api-->dwDataLen", NTE_BAD_DATA, length);
  // The record's cipher length, read little-endian from offset 160, after the length check above.
  const std::uint32_t cipherLength = std::uint32_t{pbData[160]} | std::uint32_t{pbData[161]} << 8 |
                                     std::uint32_t{pbData[162]} << 16 |
                                     std::uint32_t{pbData[163]} << 24;
  // The declared cipher length must fit within the bytes actually passed in.
  if (cipherLength > length - kCipherHeader)
    return Fail(__LINE__, "KivCPDecrypt_Api-->CipherLen", NTE_BAD_DATA, cipherLength);
  if (sm2.container == nullptr) return Fail(__LINE__, "KivCPDecrypt_Api-->container", NTE_BAD_KEY);
  std::vector<BYTE> record(ECCCIPHERBLOB_FULL_LEN, 0);
  // Only the header and the declared cipher bytes are copied, and the rest of the full-size record
  // stays zero.
  std::memcpy(record.data(), pbData, kCipherHeader + cipherLength);
  WorkBuffer plain(ECCCIPHERBLOB_CIPHER_AREA_LEN);
  ULONG written = 0;
  // Which of the container's key pairs decrypts is decided by the key's algorithm.
  const BOOL signing = key.algorithm == CALG_SM2_SIGN ? TRUE : FALSE;
  const ULONG result = WithPinRetry(context.token.application, [&] {
    written = static_cast<ULONG>(plain.size());
    return KivCspHelp_ECCDecrypt(sm2.container, signing,
                                 reinterpret_cast<ECCCIPHERBLOB*>(record.data()), plain.data(),
                                 &written);
  });
  // A result longer than the cipher length is treated as a failure.
  if (result != SAR_OK || written > cipherLength)
    return Fail(__LINE__, "KivCPDecrypt_Api-->KivCspHelp_ECCDecrypt", NTE_FAIL, result);
  std::memcpy(pbData, plain.data(), written);
  *pdwDataLen = written;
  return TRUE;
}

}  // namespace

BOOL KivCPEncrypt_Api(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal,
                      DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen, DWORD cbBufLen) {
  // Checks run in order: context, key, then hash, which is only checked to exist, then the length
  // pointer.
  const std::shared_ptr<ProvContext> context = Contexts().Find(hProv);
  if (!context) return Fail(__LINE__, "KivCPEncrypt_Api-->hProv", NTE_BAD_UID);
  const std::shared_ptr<KeyObject> key = Keys().Find(hKey);
  if (!key) return Fail(__LINE__, "KivCPEncrypt_Api-->hKey", NTE_BAD_KEY);
  if (hHash != 0 && !Hashes().Find(hHash)) return Fail(__LINE__, "KivCPEncrypt_Api-->hHash", NTE_BAD_HASH);
  if (pdwDataLen == nullptr)
    return Fail(__LINE__, "KivCPEncrypt_Api-->pdwDataLen", VELK_ERROR_INVALID_PARAMETER);
  // Encryption accepts no flags.
  if (dwFlags != 0) return Fail(__LINE__, "KivCPEncrypt_Api-->dwFlags", NTE_BAD_FLAGS, dwFlags);
  // Captured before any worker runs, so the hash always gets the caller's plaintext length
  // whatever a worker later writes to *pdwDataLen.
  const DWORD plainLength = *pdwDataLen;
  const PlainHash hashPlain = [&] { return FeedHash(hProv, hHash, pbData, plainLength); };
  // The key's material picks the worker. A key with any other kind of material is refused, with
  // its algorithm logged.
  if (SessionKey* session = std::get_if<SessionKey>(&key->material))
    return EncryptSession(*context, *key, *session, fFinal != 0, pbData, pdwDataLen, cbBufLen, hashPlain);
  if (RsaKey* rsa = std::get_if<RsaKey>(&key->material))
    return EncryptRsa(*context, *rsa, pbData, pdwDataLen, cbBufLen, hashPlain);
  if (Sm2Key* sm2 = std::get_if<Sm2Key>(&key->material))
    return EncryptSm2(*context, *sm2, pbData, pdwDataLen, cbBufLen, hashPlain);
  return Fail(__LINE__, "KivCPEncrypt_Api-->aiKeyAlg", NTE_BAD_ALGID, key->algorithm);
}

// Any flags passed here are ignored.
BOOL KivCPDecrypt_Api(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal,
                      DWORD /*dwFlags*/, BYTE* pbData, DWORD* pdwDataLen) {
  const std::shared_ptr<ProvContext> context = Contexts().Find(hProv);
  if (!context) return Fail(__LINE__, "KivCPDecrypt_Api-->hProv", NTE_BAD_UID);
  const std::shared_ptr<KeyObject> key = Keys().Find(hKey);
  if (!key) return Fail(__LINE__, "KivCPDecrypt_Api-->hKey", NTE_BAD_KEY);
  if (hHash != 0 && !Hashes().Find(hHash)) return Fail(__LINE__, "KivCPDecrypt_Api-->hHash", NTE_BAD_HASH);
  if (pdwDataLen == nullptr)
    return Fail(__LINE__, "KivCPDecrypt_Api-->pdwDataLen", VELK_ERROR_INVALID_PARAMETER);
  BOOL done = FALSE;
  if (SessionKey* session = std::get_if<SessionKey>(&key->material))
    done = DecryptSession(*context, *key, *session, fFinal != 0, pbData, pdwDataLen);
  else if (const RsaKey* rsa = std::get_if<RsaKey>(&key->material))
    done = DecryptRsa(*context, *key, *rsa, pbData, pdwDataLen);
  else if (const Sm2Key* sm2 = std::get_if<Sm2Key>(&key->material))
    done = DecryptSm2(*context, *key, *sm2, pbData, pdwDataLen);
  else
    return Fail(__LINE__, "KivCPDecrypt_Api-->aiKeyAlg", NTE_BAD_ALGID, key->algorithm);
  // After a decryption, the plaintext now in pbData is hashed using its final length. Failures and
  // size queries skip the hash.
  if (!done || pbData == nullptr) return done;
  return FeedHash(hProv, hHash, pbData, *pdwDataLen);
}

}  // namespace dornfel
