// The software token's PINs: salted PBKDF2-HMAC-SHA256 hashes in the
// registry, compared in constant time.
#include "login.h"

#include "device_layer.h"
#include "halvex_log.h"
#include "library_context.h"
#include "velk/registry.h"

#include <openssl/crypto.h>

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

}  // namespace

std::optional<std::string> readSoftSetting(const char* valueName) {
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

CK_RV writeSoftSettings(std::span<const SoftSetting> settings) {
  std::vector<VELK_REG_WRITE> writes;
  for (const SoftSetting& s : settings) {
    writes.push_back(VELK_REG_WRITE{VELK_HKEY_LOCAL_MACHINE, kSettingsKey, s.name, VELK_REG_SZ,
                                    reinterpret_cast<const uint8_t*>(s.text.c_str()),
                                    static_cast<uint32_t>(s.text.size() + 1)});
  }
  const int32_t rc = velk_reg_write_all(writes.data(), static_cast<uint32_t>(writes.size()), nullptr);
  if (rc != 0) {
    HLOG_ERROR("------>soft token settings not written", rc);
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

std::string makeSoftPinSetting(std::span<const uint8_t> pin, unsigned iterations) {
  uint8_t salt[16];
  uint8_t hash[32];
  if (!randomBytes(salt) || !pbkdf2("SHA256", pin, salt, iterations, hash)) return std::string();
  return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + toHex(salt) + "$" + toHex(hash);
}

CK_RV verifySoftPin(const char* valueName, std::span<const uint8_t> pin) {
  const auto setting = readSoftSetting(valueName);
  if (!setting || setting->empty()) {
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
  if (!pbkdf2("SHA256", pin, *salt, static_cast<unsigned>(iterations), computed)) {
    return CKR_PIN_INCORRECT;
  }
  const bool equal = CRYPTO_memcmp(computed, hash->data(), sizeof computed) == 0;
  OPENSSL_cleanse(computed, sizeof computed);
  return equal ? CKR_OK : CKR_PIN_INCORRECT;
}

}  // namespace halvex
