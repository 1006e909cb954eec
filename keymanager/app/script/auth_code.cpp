/*
 * Builds a token's authorisation request and reads the authority's answer to it. MakeAuthRequest
 * draws a fresh 3DES key, stores it on the device for the page session, and sends it with the
 * token's serial, RSA-encrypted under the authority certificate, as Base64. ParseAuthCode takes
 * that session's key back, clears it from the device, decrypts the answer and splits it into type,
 * serial, SO PIN and device key, which CheckAuthAnswer then matches against the token. Each parse
 * therefore needs its own earlier request in the same session.
 */
#include "app/script/auth_code.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "app/script/authority_certificate.h"
#include "blob_bytes.h"
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/support/base64.h"
#include "foundation/support/string_convert.h"
#include "foundation/support/trace.h"

namespace tessmoor::script {

namespace {

constexpr const char* kTag = "CVELKDevice::_ParserAuthCode";
constexpr const char* kRequestTag = "CVELKDevice::GenAuthReqCode";
// Upper bound on the decoded answer; a longer code is refused before decryption with
// KMR_BUFFER_TOO_SMALL.
constexpr size_t kMaxCipher = 256;
// Header bytes of the plain key blob that MakeAuthRequest builds: the blob type and its version.
constexpr uint32_t kPlainTextKeyBlob = 8;
constexpr uint32_t kCurBlobVersion = 2;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// RSA with PKCS#1 v1.5 padding under the authority certificate's key, of
// whatever size it is.
KeyManagerResult EncryptForAuthority(std::span<const uint8_t> certificate, std::span<const uint8_t> plain,
                                     std::vector<uint8_t>& cipher) {
  const unsigned char* at = certificate.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &at, static_cast<long>(certificate.size())));
  if (!cert) {
    KM_TRACE_ERROR(kRequestTag, "d2i_X509() failed!");
    return KMR_FAILED;
  }
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    KM_TRACE_ERROR(kRequestTag, "the authority's certificate carries no RSA key!");
    return KMR_ALGORITHM_NOT_SUPPORTED;
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  // The first encrypt call, with no output buffer, only reports the cipher length for this key,
  // e.g. 256 for a 2048-bit key.
  size_t length = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plain.data(), plain.size()) != 1) {
    KM_TRACE_ERROR(kRequestTag, "EVP_PKEY_encrypt() failed!");
    return KMR_FAILED;
  }
  cipher.assign(length, 0);
  if (EVP_PKEY_encrypt(ctx.get(), cipher.data(), &length, plain.data(), plain.size()) != 1) {
    KM_TRACE_ERROR(kRequestTag, "EVP_PKEY_encrypt() failed!");
    return KMR_FAILED;
  }
  // The second call may report fewer bytes than the first, so the vector is cut to what was
  // written.
  cipher.resize(length);
  return KMR_SUCCESS;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// DES-EDE3-CBC with a zero IV and PKCS#7 padding; false when it does not
// decrypt.
bool Decrypt(const std::array<uint8_t, kAuthCodeKeyLength>& key, const std::vector<uint8_t>& cipher,
             std::vector<uint8_t>& plain) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  const uint8_t iv[8] = {};
  // Room for the input plus one 8-byte block, the output room the decryption calls may need.
  plain.assign(cipher.size() + 8, 0);
  int written = 0;
  int last = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key.data(), iv) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &written, cipher.data(), static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &last) != 1) {
    std::fill(plain.begin(), plain.end(), 0);
    return false;
  }
  // Only written + last bytes are plaintext with the padding already removed, e.g. 24 cipher bytes
  // ending in a full padding block give 16.
  plain.resize(static_cast<size_t>(written + last));
  return true;
}

// Reads length-prefixed fields from the decrypted text.
class FieldReader {
 public:
  explicit FieldReader(std::span<const uint8_t> text) : text_(text) {}
  bool AtEnd() const { return at_ == text_.size(); }
  // The next field, at most `limit` bytes and no more than the text holds.
  bool Next(size_t limit, std::span<const uint8_t>& field) {
    // Each field is a little-endian 32-bit length followed by that many bytes, e.g. 03 00 00 00
    // and three bytes yield a 3-byte field and move at_ by 7.
    if (text_.size() - at_ < 4) return false;
    const uint32_t length = static_cast<uint32_t>(text_[at_]) | static_cast<uint32_t>(text_[at_ + 1]) << 8 |
                            static_cast<uint32_t>(text_[at_ + 2]) << 16 | static_cast<uint32_t>(text_[at_ + 3]) << 24;
    at_ += 4;
    // Both checks compare against the room left instead of adding to at_, so a huge length cannot
    // wrap the sum.
    if (length > limit || length > text_.size() - at_) return false;
    field = text_.subspan(at_, length);
    at_ += length;
    return true;
  }

 private:
  std::span<const uint8_t> text_;
  size_t at_ = 0;
};

KeyManagerResult ReadFields(std::span<const uint8_t> plain, AuthAnswer& out) {
  FieldReader reader(plain);
  std::span<const uint8_t> field;
  if (!reader.Next(4, field)) return KMR_INVALID_DATA;
  // The type is read little-endian from up to 4 bytes; OR-ing into out.type relies on the caller
  // passing it at zero.
  for (size_t i = 0; i < field.size(); ++i) out.type |= static_cast<uint32_t>(field[i]) << (8 * i);
  if (!reader.Next(kMaxAuthSerial, field)) return KMR_INVALID_DATA;
  std::copy(field.begin(), field.end(), out.serial.begin());
  out.serialLength = static_cast<uint32_t>(field.size());
  if (reader.AtEnd()) return KMR_SUCCESS;  // no SO PIN field
  if (!reader.Next(kMaxAuthSecret, field)) return KMR_INVALID_DATA;
  // An empty SO PIN field ends the reading as well; any later fields are not looked at.
  if (field.empty()) return KMR_SUCCESS;
  std::copy(field.begin(), field.end(), out.soPin.begin());
  // Only type 1 carries a device author key after the SO PIN; for other types remaining bytes are
  // ignored.
  if (out.type != 1 || reader.AtEnd()) return KMR_SUCCESS;
  if (!reader.Next(kMaxAuthSecret, field)) return KMR_INVALID_DATA;
  if (field.empty()) {
    KM_TRACE(kTag, "Has no device author key!!!");
    return KMR_SUCCESS;
  }
  std::copy(field.begin(), field.end(), out.devAuthKey.begin());
  out.devAuthKeyLength = static_cast<uint32_t>(field.size());
  return KMR_SUCCESS;
}

}  // namespace

KeyManagerResult ParseAuthCode(CDevice& device, PageSession session, std::u16string_view code, AuthAnswer& out) {
  KM_TRACE_BEGIN(kTag);
  std::array<uint8_t, kAuthCodeKeyLength> key{};
  // No key means no request was made in this session, or an earlier parse already used its key.
  if (!device.GetAuthCodeKey(session, &key)) {
    key.fill(0);
    KM_TRACE_ERROR(kTag, "m_pbtAuthCodeKeyBlob is NULL or m_ulAuthCodeKeyBlobLen is 0! m_ulAuthCodeKeyBlobLen=0x%x", 0u);
    return KMR_MISSING_STATE;
  }
  // Tried once: the key goes whatever comes of it.
  device.ClearAuthCodeKey(session);
  std::string text;
  text.reserve(code.size());
  // Characters outside ASCII become '?', which is not in the Base64 alphabet.
  for (char16_t c : code) text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  const std::optional<std::vector<uint8_t>> cipher = Base64Decode(text);
  KeyManagerResult result = KMR_SUCCESS;
  if (!cipher) {
    KM_TRACE_ERROR(kTag, "the code is not Base64!");
    result = KMR_CONVERSION_FAILED;
  } else if (cipher->size() > kMaxCipher) {
    KM_TRACE_ERROR(kTag, "the code is too long! length=%zu", cipher->size());
    result = KMR_BUFFER_TOO_SMALL;
  } else {
    std::vector<uint8_t> plain;
    if (!Decrypt(key, *cipher, plain)) {
      KM_TRACE_ERROR(kTag, "the code does not decrypt!");
      result = KMR_FAILED;
    } else {
      result = ReadFields(plain, out);
      std::fill(plain.begin(), plain.end(), 0);
      if (result != KMR_SUCCESS) {
        KM_TRACE_ERROR(kTag, "a field of the code runs past its limit or the text!");
      } else {
        KM_TRACE(kTag, "Encrypted device info, Author type:0x%x, SN:%s.", out.type, out.serial.data());
      }
    }
  }
  key.fill(0);
  return result;
}

KeyManagerResult MakeAuthRequest(CDevice& device, PageSession session, uint32_t type, std::u16string& text) {
  // Only types 1, 2 and 4 are accepted; anything else fails before a key is drawn or stored.
  if (type != 1 && type != 2 && type != 4) {
    KM_TRACE_ERROR(kRequestTag, "ulAuthType is incorrect! ulAuthType=0x%x", type);
    return KMR_BAD_ARGUMENT;
  }
  std::array<uint8_t, kAuthCodeKeyLength> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    KM_TRACE_ERROR(kRequestTag, "RAND_bytes() failed!");
    return KMR_FAILED;
  }
  // This session's earlier request's key goes now, whatever happens below;
  // other sessions keep theirs.
  if (const KeyManagerResult res = device.SetAuthCodeKey(session, key); res != KMR_SUCCESS) {
    key.fill(0);
    KM_TRACE_ERROR(kRequestTag, "SetAuthCodeKey() failed! ulRes=0x%x", res);
    return res;
  }
  std::array<uint8_t, 64> serial{};
  uint32_t serialLength = static_cast<uint32_t>(serial.size());
  if (const KeyManagerResult res = device.GetSN(serial.data(), &serialLength); res != KMR_SUCCESS) {
    key.fill(0);
    KM_TRACE_ERROR(kRequestTag, "GetSN() failed! ulRes=0x%x", res);
    return res;
  }
  // GetSN may report more than the buffer holds; the length is capped at 64 so the insert below
  // stays inside the array.
  serialLength = std::min<uint32_t>(serialLength, static_cast<uint32_t>(serial.size()));

  // Three length-prefixed fields like those FieldReader reads: a 4-byte type, the serial, and a
  // key blob whose 12-byte header (type, version, two zero bytes, algorithm id, key length)
  // precedes the key, so a 24-byte key would give a blob length of 36.
  std::vector<uint8_t> plain;
  velk::capi::WriteLe32(plain, 4);
  velk::capi::WriteLe32(plain, type);
  velk::capi::WriteLe32(plain, serialLength);
  plain.insert(plain.end(), serial.begin(), serial.begin() + serialLength);
  velk::capi::WriteLe32(plain, static_cast<uint32_t>(key.size()) + 12);
  plain.push_back(static_cast<uint8_t>(kPlainTextKeyBlob));
  plain.push_back(static_cast<uint8_t>(kCurBlobVersion));
  plain.push_back(0);
  plain.push_back(0);
  velk::capi::WriteLe32(plain, CALG_3DES);
  velk::capi::WriteLe32(plain, static_cast<uint32_t>(key.size()));
  plain.insert(plain.end(), key.begin(), key.end());
  // Wiped as soon as it is in the plain text; the device keeps the copy that ParseAuthCode will
  // use.
  key.fill(0);

  std::vector<uint8_t> cipher;
  KeyManagerResult res = EncryptForAuthority(AuthorityCertificate(), plain, cipher);
  std::fill(plain.begin(), plain.end(), 0);
  if (res != KMR_SUCCESS) return res;
  // The big-endian RSA output is reversed into little-endian byte order before Base64.
  std::reverse(cipher.begin(), cipher.end());
  if (res = CStringConvert::BinaryToBase64String(cipher, text); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kRequestTag, "BinaryToBase64String() failed! ulRes=0x%x", res);
    return res;
  }
  return KMR_SUCCESS;
}

KeyManagerResult CheckAuthAnswer(CDevice& device, const AuthAnswer& answer, uint32_t wanted) {
  if (answer.type != wanted) {
    KM_TRACE_ERROR(kTag, "Author code type is incorrect! ulAuthType=0x%x", answer.type);
    return KMR_INVALID_DATA;
  }
  std::array<uint8_t, 64> token{};
  // One byte short of the array, so a terminating zero stays for printing the serial in the trace.
  uint32_t length = static_cast<uint32_t>(token.size()) - 1;
  device.GetSN(token.data(), &length);
  // At least 16 bytes are compared; bytes the token's serial did not fill stay zero, so a shorter
  // serial in the answer must be zero past its length to match.
  const size_t compared = std::max<size_t>(16, answer.serialLength);
  if (std::memcmp(answer.serial.data(), token.data(), compared) != 0) {
    KM_TRACE_ERROR(kTag, "Author SN is incorrect! Auth SN=%s, Dev SN=%s", answer.serial.data(),
                   reinterpret_cast<const char*>(token.data()));
    return KMR_INVALID_DATA;
  }
  return KMR_SUCCESS;
}

}  // namespace tessmoor::script
