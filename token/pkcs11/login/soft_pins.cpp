// The software token's PINs and label: salted PBKDF2-HMAC-SHA256 hashes,
// compared in constant time, in the account's records file or, where it has
// none of its own yet, the machine's registry.
#include "login.h"

#include "device_layer.h"
#include "halvex_log.h"
#include "library_context.h"
#include "soft_records.h"
#include "store_files.h"
#include "velk/registry.h"

#include <openssl/crypto.h>

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

namespace halvex {
namespace {

constexpr char kLogFile[] = "login";
constexpr unsigned long kMaxIterations = 10000000;

// The settings of the records file that the machine's registry seeds.
constexpr const char* kSettingNames[] = {kSoftSoPinValue, kSoftUserPinValue, kSoftLabelValue};

std::optional<std::string> machineSetting(const char* valueName) {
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

// The setting among the account's records, else the machine's.
std::optional<std::string> settingOf(const SoftRecords& records, const char* valueName) {
  if (const std::string* value = findSoftRecord(records, valueName)) return *value;
  return machineSetting(valueName);
}

}  // namespace

std::optional<std::string> readSoftSetting(const char* valueName) {
  SoftRecords records;
  if (readSoftRecords(&records) != CKR_OK) return std::nullopt;
  return settingOf(records, valueName);
}

CK_RV writeSoftSettings(const StoreLock& lock, std::span<const SoftSetting> settings) {
  SoftRecords records;
  if (!lock.held() || readSoftRecords(&records) != CKR_OK) {
    HLOG_ERROR("------>soft token settings not written", CKR_FUNCTION_FAILED);
    return CKR_FUNCTION_FAILED;
  }
  // What the account has none of yet is the machine's, now its own: the
  // machine's later changes do not reach it.
  for (const char* name : kSettingNames) {
    if (findSoftRecord(records, name) != nullptr) continue;
    if (auto machine = machineSetting(name)) setSoftRecord(records, name, std::move(*machine));
  }
  for (const SoftSetting& s : settings) setSoftRecord(records, s.name, s.text);
  if (!writeSoftRecords(lock, records)) {
    HLOG_ERROR("------>soft token settings not written", CKR_FUNCTION_FAILED);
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
  // Records that cannot be read check no PIN: that is not a wrong PIN.
  SoftRecords records;
  if (readSoftRecords(&records) != CKR_OK) {
    HLOG_ERROR("------>soft token records not read", CKR_DEVICE_ERROR);
    return CKR_DEVICE_ERROR;
  }
  const auto setting = settingOf(records, valueName);
  if (!setting || setting->empty()) {
    // A token whose user PIN the SO has not set (a new or re-initialised
    // one) says so, as a blank USB token does.
    const CK_RV rv = std::string_view(valueName) == kSoftUserPinValue
                         ? CKR_USER_PIN_NOT_INITIALIZED
                         : CKR_PIN_INCORRECT;
    HLOG_ERROR("------>soft token PIN not configured", rv);
    return rv;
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
    HLOG_ERROR("------>soft token PIN not checked", CKR_FUNCTION_FAILED);
    return CKR_FUNCTION_FAILED;
  }
  const bool equal = CRYPTO_memcmp(computed, hash->data(), sizeof computed) == 0;
  OPENSSL_cleanse(computed, sizeof computed);
  return equal ? CKR_OK : CKR_PIN_INCORRECT;
}

}  // namespace halvex
