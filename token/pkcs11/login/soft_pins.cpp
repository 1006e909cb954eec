// The software token's PINs: salted PBKDF2-HMAC-SHA256 hashes in the
// registry, compared in constant time.
#include "login.h"

#include "device_layer.h"
#include "halvex_log.h"
#include "velk/registry.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <optional>
#include <vector>

namespace halvex {
namespace {

constexpr char kLogFile[] = "login";
constexpr unsigned long kMaxIterations = 10000000;

std::optional<std::vector<uint8_t>> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto r = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, out[i], 16);
    if (r.ec != std::errc() || r.ptr != hex.data() + 2 * i + 2) return std::nullopt;
  }
  return out;
}

std::string toHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<std::string> readSetting(const char* valueName) {
  VELK_HKEY key = nullptr;
  if (velk_reg_open_key(VELK_HKEY_LOCAL_MACHINE, kSettingsKey, VELK_KEY_READ, &key) != 0) {
    return std::nullopt;
  }
  std::string text(512, '\0');
  uint32_t type = 0;
  uint32_t size = static_cast<uint32_t>(text.size());
  const int32_t rc =
      velk_reg_query_value(key, valueName, &type, reinterpret_cast<uint8_t*>(text.data()), &size);
  velk_reg_close_key(key);
  if (rc != 0 || type != VELK_REG_SZ || size == 0) return std::nullopt;
  text.resize(size - 1);
  return text;
}

}  // namespace

std::string makeSoftPinSetting(std::span<const uint8_t> pin, unsigned iterations) {
  uint8_t salt[16];
  uint8_t hash[32];
  RAND_bytes(salt, sizeof salt);
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pin.data()), static_cast<int>(pin.size()), salt,
                    sizeof salt, static_cast<int>(iterations), EVP_sha256(), sizeof hash, hash);
  return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + toHex(salt) + "$" + toHex(hash);
}

CK_RV verifySoftPin(const char* valueName, std::span<const uint8_t> pin) {
  const auto setting = readSetting(valueName);
  if (!setting) {
    HLOG_ERROR("------>soft token PIN not configured", CKR_PIN_INCORRECT);
    return CKR_PIN_INCORRECT;
  }
  // pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>
  std::string_view text(*setting);
  constexpr std::string_view kScheme = "pbkdf2-sha256$";
  unsigned long iterations = 0;
  std::optional<std::vector<uint8_t>> salt, hash;
  if (text.starts_with(kScheme)) {
    text.remove_prefix(kScheme.size());
    const size_t a = text.find('$');
    const size_t b = a == std::string_view::npos ? a : text.find('$', a + 1);
    if (b != std::string_view::npos) {
      const auto r = std::from_chars(text.data(), text.data() + a, iterations);
      if (r.ec == std::errc() && r.ptr == text.data() + a) {
        salt = fromHex(text.substr(a + 1, b - a - 1));
        hash = fromHex(text.substr(b + 1));
      }
    }
  }
  if (!salt || !hash || hash->size() != 32 || salt->empty() || iterations == 0 ||
      iterations > kMaxIterations) {
    HLOG_ERROR("------>soft token PIN setting malformed", CKR_PIN_INCORRECT);
    return CKR_PIN_INCORRECT;
  }
  uint8_t computed[32];
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pin.data()), static_cast<int>(pin.size()),
                        salt->data(), static_cast<int>(salt->size()),
                        static_cast<int>(iterations), EVP_sha256(), sizeof computed,
                        computed) != 1) {
    return CKR_PIN_INCORRECT;
  }
  const bool equal = CRYPTO_memcmp(computed, hash->data(), sizeof computed) == 0;
  OPENSSL_cleanse(computed, sizeof computed);
  return equal ? CKR_OK : CKR_PIN_INCORRECT;
}

}  // namespace halvex
