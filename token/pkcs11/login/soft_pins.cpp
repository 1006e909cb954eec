// The software token's PINs and label: salted PBKDF2-HMAC-SHA256 hashes,
// compared in constant time, in the account's records file or, where it has
// none of its own yet, the machine's registry.
#include "login.h"

#include "device_layer.h"
#include "halvex_log.h"
#include "library_context.h"
#include "store_files.h"
#include "velk/registry.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <string_view>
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

// The settings a records file holds, in the order it is written.
constexpr const char* kSettingNames[] = {kSoftSoPinValue, kSoftUserPinValue, kSoftLabelValue};

// The records file: a line "name=value" per setting, each '%', control
// character and DEL of the value written as %XX (a label may hold any byte).
void appendRecord(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.push_back('=');
  for (const char c : value) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7f || b == '%') {
      out.push_back('%');
      out += toHex(std::span(&b, 1));
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
}

std::string unescaped(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const auto code = value[i] == '%' ? fromHex(value.substr(i + 1, 2)) : std::nullopt;
    if (code && code->size() == 1) {
      out.push_back(static_cast<char>(code->front()));
      i += 2;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

// The account's own settings; `refused` when its records file (or its
// folder) is there but not usable.
struct OwnSettings {
  bool refused = false;
  std::optional<std::string> values[std::size(kSettingNames)];

  std::optional<std::string>* find(std::string_view name) {
    for (size_t i = 0; i < std::size(kSettingNames); ++i) {
      if (name == kSettingNames[i]) return &values[i];
    }
    return nullptr;
  }
};

OwnSettings readOwnSettings() {
  OwnSettings own;
  std::vector<uint8_t> bytes;
  bool found = false;
  if (readSoftFile(kSoftRecordsFile, &bytes, &found) != CKR_OK) {
    own.refused = true;
    return own;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (auto* value = own.find(line.substr(0, equals))) *value = unescaped(line.substr(equals + 1));
  }
  return own;
}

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

}  // namespace

std::optional<std::string> readSoftSetting(const char* valueName) {
  OwnSettings own = readOwnSettings();
  if (own.refused) return std::nullopt;
  if (auto* value = own.find(valueName); value != nullptr && *value) return **value;
  return machineSetting(valueName);
}

CK_RV writeSoftSettings(const TOKEN_STRUCT& token, std::span<const SoftSetting> settings,
                        bool emptyStore) {
  const StoreLock lock(token);
  OwnSettings own = lock.held() ? readOwnSettings() : OwnSettings{true, {}};
  if (own.refused) {
    HLOG_ERROR("------>soft token settings not written", CKR_FUNCTION_FAILED);
    return CKR_FUNCTION_FAILED;
  }
  for (size_t i = 0; i < std::size(kSettingNames); ++i) {
    if (!own.values[i]) own.values[i] = machineSetting(kSettingNames[i]);
  }
  for (const SoftSetting& s : settings) {
    if (auto* value = own.find(s.name)) *value = s.text;
  }
  std::string text;
  for (size_t i = 0; i < std::size(kSettingNames); ++i) {
    if (own.values[i]) appendRecord(text, kSettingNames[i], *own.values[i]);
  }
  const SoftFileWrite files[] = {
      {kSoftRecordsFile, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}},
      {kSoftStoreFile, {}}};
  if (!replaceSoftFiles(std::span(files, emptyStore ? 2 : 1))) {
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
