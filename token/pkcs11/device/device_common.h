// Helpers shared by the device layer's files: the log source name, the
// failure line, the per-call application handle and the PIN buffers.
#pragma once

#include "device_layer.h"
#include "halvex_log.h"
#include "skf_binding.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

namespace halvex::device {

inline constexpr char kLogFile[] = "device";

// "------------>" + operation + separator + SKF function, at ERROR (or the
// given level) with the failing code.
inline void logFailure(const char* operation, const char* skfName, uint32_t code, int line,
                       int level = kLogError, char separator = '.') {
  std::string text = "------------>";
  text += operation;
  if (skfName != nullptr) {
    text += separator;
    text += skfName;
  }
  CII_LogWrite(kLogFile, text.c_str(), level, line, code, nullptr, 0);
}
#define DEVICE_FAIL(operation, skfName, code) \
  ::halvex::device::logFailure(operation, skfName, code, __LINE__)
#define DEVICE_WARN(operation, skfName, code) \
  ::halvex::device::logFailure(operation, skfName, code, __LINE__, ::halvex::kLogWarn)

// A mutable copy of a fixed name for the SKF prototypes, which take LPSTR.
template <size_t N>
struct NameBuffer {
  explicit NameBuffer(const char (&name)[N]) { std::memcpy(text, name, N); }
  char text[N];
};

// The application "VELK_APP", opened for one call and closed after it.
class Application {
 public:
  explicit Application(DEVHANDLE device) {
    NameBuffer name(kAppName);
    rc_ = SKF_CALL(SKF_OpenApplication, device, name.text, &app_);
    if (rc_ != SAR_OK) app_ = nullptr;
  }
  ~Application() {
    if (app_ != nullptr) SKF_CALL(SKF_CloseApplication, app_);
  }
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  uint32_t result() const { return rc_; }
  HAPPLICATION get() const { return app_; }
  // Hands the handle over (it then stays open).
  HAPPLICATION release() {
    HAPPLICATION app = app_;
    app_ = nullptr;
    return app;
  }

 private:
  HAPPLICATION app_ = nullptr;
  uint32_t rc_ = SAR_OK;
};

// A PIN in its 64-byte NUL-terminated buffer, wiped when it goes. Built
// only from text that CII_Kiv_CheckPinText accepted.
class PinBuffer {
 public:
  explicit PinBuffer(std::span<const uint8_t> pin) {
    if (!pin.empty() && pin.size() < kPinBufferSize) std::memcpy(text_, pin.data(), pin.size());
  }
  explicit PinBuffer(const std::string& pin) : PinBuffer(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(pin.data()), pin.size())) {}
  ~PinBuffer() { OPENSSL_cleanse(text_, sizeof text_); }
  PinBuffer(const PinBuffer&) = delete;
  PinBuffer& operator=(const PinBuffer&) = delete;
  char* text() { return text_; }

 private:
  char text_[kPinBufferSize] = {};
};

// The retry rule: a locked PIN is SAR_PIN_LOCKED, or an incorrect PIN with
// no retry left; every other failure passes through.
inline uint32_t pinResult(uint32_t rc, uint32_t retries) {
  if (rc == SAR_OK) return SAR_OK;
  if (rc == SAR_PIN_LOCKED || (rc == SAR_PIN_INCORRECT && retries == 0)) return KIV_PIN_LOCKED;
  return rc;
}

}  // namespace halvex::device
