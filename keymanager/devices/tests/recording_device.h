// A device object that records every call it serves (its side and the
// operation) and answers what the test scripts: a connect result, a serial
// number, a label, per-operation results and a certificate list.
#pragma once

#include "devices/device_fake.h"
#include "devices/device_proxy.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tessmoor::testing {

// The calls of all recording devices of one test, in order: "P11 GetSN".
struct CallRecord {
  // Held by Add and Take alike, so devices used from several threads append whole entries without
  // interleaving.
  std::mutex lock;
  // Each entry is "P11 " or "SKF " followed by the operation name, in the order the devices served
  // them.
  std::vector<std::string> calls;
  void Add(std::string call) {
    std::lock_guard guard(lock);
    calls.push_back(std::move(call));
  }
  // Returns everything recorded so far and leaves the list empty, so each Take sees only the calls
  // made since the previous one.
  std::vector<std::string> Take() {
    std::lock_guard guard(lock);
    return std::exchange(calls, {});
  }
};

// Every overridden operation except Disconnect and GetSdkType goes through Record, so a test can
// read the order of calls from a shared CallRecord and make any single operation fail by putting
// its name in results.
class RecordingDevice : public CDeviceFake {
 public:
  // record may be null, in which case nothing is recorded but scripted results still apply; proxy,
  // name and slot go to CDeviceFake with the fixed provider name "Test CSP".
  RecordingDevice(SdkType side, std::string serial, CallRecord* record, CDeviceProxy* proxy = nullptr,
                  std::string name = "", uint32_t slot = 0)
      : CDeviceFake(proxy, "Test CSP", std::move(name), slot), side_(side), serial_(std::move(serial)), record_(record) {}
  // Bumps the counter a test points destroyed_ at, so it can check how many recording devices were
  // destroyed.
  ~RecordingDevice() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }

  // Scripted answers.
  KeyManagerResult connectResult = 0;
  std::string label = "LABEL";
  // Keyed by the exact operation name passed to Record, such as "VerifyPIN"; any operation absent
  // here answers 0.
  std::map<std::string, KeyManagerResult> results;
  // The retry count VerifyPIN reports when its scripted result is non-zero; success always reports
  // 9.
  uint32_t retriesOnFailure = 5;
  int* destroyed_ = nullptr;
  using CDeviceFake::ReplaceCertificates;

  bool connected() const { return connected_; }

  SdkType GetSdkType() const override { return side_; }
  // The device counts as connected only when connectResult is 0, and a failing Connect is still
  // recorded.
  KeyManagerResult Connect() override {
    Record("Connect");
    connected_ = connectResult == 0;
    return connectResult;
  }
  KeyManagerResult Disconnect() override {
    connected_ = false;
    return 0;
  }
  // The status is written before the scripted result is looked up, so it is set even when the
  // scripted result is a failure.
  KeyManagerResult GetDevStatus(uint32_t* status) override {
    *status = DEVICE_STATUS_IN_USE;
    return Record("GetDevStatus");
  }
  KeyManagerResult IsDefaultPIN(int*) override { return Record("IsDefaultPIN"); }
  KeyManagerResult Initiliaze(const char*, const uint8_t*, uint32_t, const char*, const char*, uint32_t,
                              const char*) override {
    return Record("Initiliaze");
  }
  // Serial and label follow the length rule of Text; a scripted failure for "GetSN" or "GetLabel"
  // returns before the buffer or length are touched.
  KeyManagerResult GetSN(uint8_t* out, uint32_t* length) override { return Text("GetSN", serial_, out, length); }
  KeyManagerResult GetLabel(uint8_t* out, uint32_t* length) override { return Text("GetLabel", label, out, length); }
  KeyManagerResult SetLabel(const char*) override { return Record("SetLabel"); }
  KeyManagerResult GetManufacturer(uint8_t* out, uint32_t* length) override {
    return Text("GetManufacturer", "Maker", out, length);
  }
  KeyManagerResult VerifyPIN(uint32_t, const char*, uint32_t* retriesLeft) override {
    const KeyManagerResult res = Record("VerifyPIN");
    // A null retriesLeft is allowed and simply skipped.
    if (retriesLeft != nullptr) *retriesLeft = res == 0 ? 9 : retriesOnFailure;
    return res;
  }
  KeyManagerResult ChangePIN(uint32_t, const char*, const char*, uint32_t*) override { return Record("ChangePIN"); }
  KeyManagerResult UnLockPIN(const char*, const char*, uint32_t*) override { return Record("UnLockPIN"); }
  KeyManagerResult Logout() override { return Record("Logout"); }
  KeyManagerResult OpenSession(uint32_t, uint32_t, CSession**) override { return Record("OpenSession"); }
  KeyManagerResult CloseSession(CSession*) override { return Record("CloseSession"); }
  KeyManagerResult GenRandom(uint8_t*, uint32_t) override { return Record("GenRandom"); }
  KeyManagerResult GenCertRequest(int, uint32_t, uint32_t, const char*, uint8_t*, uint32_t*) override {
    return Record("GenCertRequest");
  }
  KeyManagerResult ImportKeyPair(uint32_t, const uint8_t*, uint32_t) override { return Record("ImportKeyPair"); }
  KeyManagerResult ImportCert(uint32_t, int, const uint8_t*, uint32_t) override { return Record("ImportCert"); }
  KeyManagerResult ImportPfx12(const uint8_t*, uint32_t, const char*) override { return Record("ImportPfx12"); }
  KeyManagerResult DecryptLra(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override { return Record("DecryptLra"); }
  // The count is the number of certificates CDeviceFake currently holds, as set through
  // ReplaceCertificates; a scripted failure leaves *count untouched.
  KeyManagerResult GetCertCount(uint32_t* count, int) override {
    const KeyManagerResult res = Record("GetCertCount");
    if (res == 0) *count = static_cast<uint32_t>(Certificates().size());
    return res;
  }
  KeyManagerResult GetEnvelopType(uint32_t, uint32_t*, uint32_t*) override { return Record("GetEnvelopType"); }
  KeyManagerResult ImportDualCertAndKeyPair(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t,
                                            const uint8_t*, uint32_t, const char*) override {
    return Record("ImportDualCertAndKeyPair");
  }
  KeyManagerResult ImportDualCert(uint32_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t) override {
    return Record("ImportDualCert");
  }
  KeyManagerResult DeleteContainer(const char*, int) override { return Record("DeleteContainer"); }

 private:
  KeyManagerResult Record(const std::string& op) {
    // The prefix depends on side_ alone: SDK_TYPE_PKCS11 gives "P11 ", any other side gives "SKF
    // ".
    if (record_ != nullptr) record_->Add(std::string(side_ == SDK_TYPE_PKCS11 ? "P11 " : "SKF ") + op);
    auto it = results.find(op);
    return it == results.end() ? 0 : it->second;
  }
  // Lengths include the terminating zero. For the text "SN1" needed is 4: a null out reports 4 and
  // returns 0, *length 3 reports 4 with KMR_BUFFER_TOO_SMALL, and *length 4 or more copies "SN1"
  // plus its zero and sets *length to 4.
  KeyManagerResult Text(const std::string& op, const std::string& text, uint8_t* out, uint32_t* length) {
    if (const KeyManagerResult res = Record(op); res != 0) return res;
    const auto needed = static_cast<uint32_t>(text.size() + 1);
    if (out == nullptr) {
      *length = needed;
      return 0;
    }
    if (*length < needed) {
      *length = needed;
      return KMR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, text.c_str(), needed);
    *length = needed;
    return 0;
  }

  SdkType side_;
  std::string serial_;
  CallRecord* record_;
  // Changed only by Connect and Disconnect, and false until the first successful Connect.
  bool connected_ = false;
};

}  // namespace tessmoor::testing
