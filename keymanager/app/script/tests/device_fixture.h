/* The fixture of the device object tests: an emulated token that the
 * process's device manager lists (libhalvex.so and libpemberx.so over
 * libpcsc-sim), objects made for page sessions as the bridge makes them,
 * scripted answers for the dialogs, and the authority's side of an
 * authorisation code. Each test file derives its own suite from it. */
#ifndef TESSMOOR_APP_SCRIPT_TESTS_DEVICE_FIXTURE_H
#define TESSMOOR_APP_SCRIPT_TESTS_DEVICE_FIXTURE_H

#include <QCoreApplication>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "app/bridge/callback_object.h"
#include "app/prompter/scripted_prompter.h"
#include "app/script/device_handles.h"
#include "app/script/pin_prompt.h"
#include "app/script/script_prompter.h"
#include "app/script/script_session.h"
#include "devices/tests/manager_fixture.h"
#include "devices/tests/token_csp.h"
#include "foundation/support/base64.h"
#include "page_calls.h"

namespace device_test {

using namespace tessmoor;
using namespace tessmoor::testing;
using app::BoxAnswer;
using app::PromptKind;
using app::ScriptedAnswer;
using app::ScriptedPrompter;
using script_test::Answer;
using script_test::Call;
using velk::ComPtr;
using velk::Variant;

// Result codes the scripting methods return, compared with the hr of each Answer in the tests.
inline constexpr HRESULT kBadArgument = static_cast<HRESULT>(0x81000004u);
inline constexpr HRESULT kFailed = static_cast<HRESULT>(0x81000006u);
inline constexpr HRESULT kCancelled = static_cast<HRESULT>(0x81000007u);
inline constexpr HRESULT kUnbound = static_cast<HRESULT>(0x8100000Bu);
inline constexpr HRESULT kInvalidData = static_cast<HRESULT>(0x8100000Eu);
inline constexpr HRESULT kPinIncorrect = static_cast<HRESULT>(0x8100004Fu);
inline constexpr HRESULT kPinLocked = static_cast<HRESULT>(0x81000050u);
inline constexpr uint32_t kRetries = 15;  // the fixture's application allows 15 tries

// The statics create one QCoreApplication for the whole process on the first call, and later calls
// return it. argc and argv are static because Qt keeps references to them for as long as the
// application exists.
inline QCoreApplication& MainLoop() {
  static int argc = 1;
  static char name[] = "device_object_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// A page's handler: records each call's (label, index, type).
struct Handler {
  // One call as the page saw it: the text argument, then the two unsigned numbers in the order
  // given.
  struct Event {
    std::string label;
    ULONG index = 0;
    ULONG type = 0;
  };
  // The vector sits behind a shared_ptr so the callback, which captures its own copy of the
  // pointer, and every copy of the Handler append to and read the same list.
  std::shared_ptr<std::vector<Event>> events = std::make_shared<std::vector<Event>>();
  ComPtr<IDispatch> object = bridge::MakeCallbackObject([events = events](std::span<const VARIANT> args) {
    Event e;
    // Only the exact shape of a BSTR followed by two VT_UI4 values is decoded. Any other shape
    // records the "<wrong arguments>" marker, so a malformed call still shows up as an event.
    // SysStringLen bounds the BSTR, so embedded nulls are kept.
    if (args.size() == 3 && args[0].vt == VT_BSTR && args[1].vt == VT_UI4 && args[2].vt == VT_UI4) {
      e.label = velk::Utf16ToUtf8(std::u16string_view(args[0].bstrVal, SysStringLen(args[0].bstrVal)));
      e.index = args[1].ulVal;
      e.type = args[2].ulVal;
    } else {
      e.label = "<wrong arguments>";
    }
    events->push_back(e);
    // The callback succeeds whatever it receives; wrong calls are reported only through the
    // recorded event.
    return S_OK;
  });
};

class DeviceObjectTest : public ManagerTest {
 protected:
  // MainLoop must exist before the manager fixture starts. The early return keeps a skipped or
  // failed base from binding a prompter. Tests queue their dialog answers on prompter_, which
  // every script object then uses.
  void SetUp() override {
    MainLoop();
    ManagerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    prompter_ = std::make_shared<ScriptedPrompter>();
    script::BindScriptPrompter(prompter_);
  }
  void TearDown() override {
    // Script objects are released before their sessions end and before the device manager is
    // released. Sessions 0 to 2 are ended whether or not a test used them, so no per-session state
    // reaches the next test.
    objects_.clear();
    for (script::PageSession s : {0, 1, 2}) script::EndSession(s);
    script::BindScriptPrompter(nullptr);
    CDeviceManager::ReleaseInstance();
    ManagerTest::TearDown();
  }

  // Looks the class up by name and creates it with the shared count_ and the behaviour of the
  // given session. The object is kept in objects_, so it lives until TearDown even if the caller
  // drops it.
  ComPtr<IDispatch> New(std::string_view name, script::PageSession session) {
    const auto& cls = script_test::ClassNamed(name);
    ComPtr<IDispatch> object = script::CreateScriptObject(cls, count_, script::BehaviourOf(cls, session));
    objects_.push_back(object);
    return object;
  }

  // A device object of the session bound to device `index` through an
  // enumerator of the same session.
  ComPtr<IDispatch> Bound(script::PageSession session, ULONG index = 0) {
    // get_Item binds the empty device object to the enumerator's device at `index`. EXPECT rather
    // than ASSERT lets a failed bind still return the unbound object.
    ComPtr<IDispatch> enumerator = New("VELKDeviceEnum", session);
    ComPtr<IDispatch> device = New("VELKDevice", session);
    EXPECT_EQ(Call(enumerator.get(), u"get_Item", {Variant::UInt32(index), Variant::Object(device.get())}).hr, S_OK);
    return device;
  }

  // VerifyPIN takes the PIN type first and the PIN text second.
  static Answer Verify(IDispatch* device, ULONG type, const char* pin) {
    return Call(device, u"VerifyPIN", {Variant::UInt32(type), Variant::Text(pin)});
  }
  // The first device of the manager, the one every Bound call defaults to.
  static std::shared_ptr<CDevice> TheDevice() { return CDeviceManager::GetInstance()->GetDevice(0); }

  // Runs the main loop until `done` or the bound passes.
  static bool RunUntil(const std::function<bool()>& done) {
    // Events are processed in slices of at most 50 ms until kEventBound passes. `done` is checked
    // once more at the end, so a condition met during the last slice still counts.
    const auto until = std::chrono::steady_clock::now() + kEventBound;
    while (!done() && std::chrono::steady_clock::now() < until) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return done();
  }

  // count_ is passed to every object New creates.
  velk::ObjectCount count_;
  std::vector<ComPtr<IDispatch>> objects_;
  std::shared_ptr<ScriptedPrompter> prompter_;
};

// ---- the authority's side of an authorisation code ----

using Key = std::array<uint8_t, kAuthCodeKeyLength>;

// Writes a field as a 4-byte little-endian length followed by the bytes. For example, length 14
// gives 0E 00 00 00 and then the 14 bytes. The length is passed separately from the value rather
// than taken from its size.
inline void PutField(std::vector<uint8_t>& out, std::span<const uint8_t> value, uint32_t length) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  out.insert(out.end(), value.begin(), value.end());
}
// A byte view of the string's own storage, with no copy; it is valid only while the string is.
inline std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The authority's answer: the fields as given, DES-EDE3-CBC with a zero IV.
inline std::string Encrypt(const Key& key, const std::vector<uint8_t>& plain) {
  // The output is sized 16 bytes past the input to leave room for the padding block
  // EVP_EncryptFinal_ex adds by default. For example, 40 bytes of input become 48. Final writes
  // after the n bytes of Update, and the vector is cut to n + last before Base64.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t iv[8] = {};
  std::vector<uint8_t> out(plain.size() + 16);
  int n = 0;
  int last = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key.data(), iv), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &last), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + last));
  return Base64Encode(out);
}

// Three fields in order: type, serial, SO PIN. Only the low byte of `type` is kept, so type 4
// becomes 04 00 00 00 04 00 00 00. A 14-character serial and a 10-character PIN give 4+4 + 4+14 +
// 4+10 = 40 bytes.
inline std::vector<uint8_t> Fields(uint32_t type, std::string_view serial, std::string_view soPin) {
  std::vector<uint8_t> plain;
  const uint8_t typeBytes[4] = {static_cast<uint8_t>(type), 0, 0, 0};
  PutField(plain, typeBytes, 4);
  PutField(plain, Bytes(serial), static_cast<uint32_t>(serial.size()));
  PutField(plain, Bytes(soPin), static_cast<uint32_t>(soPin.size()));
  return plain;
}

class AuthCodeTest : public DeviceObjectTest {
 protected:
  void SetUp() override {
    DeviceObjectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(StartProcessManager());
    // 128 bytes are offered in a buffer of 129, so the text always ends in a zero. strnlen then
    // drops any zero padding after the serial.
    uint8_t serial[129] = {};
    uint32_t length = 128;
    ASSERT_EQ(TheDevice()->GetSN(serial, &length), 0u);
    serial_.assign(reinterpret_cast<const char*>(serial), strnlen(reinterpret_cast<const char*>(serial), 128));
    ASSERT_FALSE(serial_.empty());
    // A fixed key whose bytes step by 7: 0x31, 0x38, 0x3F, and so on. A code made with it opens
    // only while Pending has set it for the session.
    for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<uint8_t>(0x31 + 7 * i);
  }
  // A pending key of the session, as a request of that page leaves it.
  void Pending(script::PageSession session) { ASSERT_EQ(TheDevice()->SetAuthCodeKey(session, key_), 0u); }
  // UnLockPIN takes the authority's code first and the new user PIN second.
  Answer Unlock(IDispatch* device, const std::string& code, const char* newPin) {
    return Call(device, u"UnLockPIN", {Variant::Text(code), Variant::Text(newPin)});
  }
  void LockUserPin(IDispatch* device) {
    // kRetries wrong PINs use up every try, and their results are ignored. The correct PIN must
    // then give kPinLocked, which proves the PIN is locked and not merely failing.
    for (uint32_t i = 0; i < kRetries; ++i) Verify(device, 1, "bad");
    ASSERT_EQ(Verify(device, 1, kUserPin).hr, kPinLocked);
  }

  // The token's serial as GetSN reports it, without trailing zeros.
  std::string serial_;
  Key key_{};
};

}  // namespace device_test

#endif
