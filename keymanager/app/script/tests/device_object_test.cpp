// The device enumerator, the device object and the version object over an
// emulated token that the process's device manager lists (libhalvex.so and
// libpemberx.so over libpcsc-sim), called through Invoke as a page calls
// them, with scripted answers for the PIN dialogs. Objects are made for
// page sessions 1 and 2: the login and the pending authorisation key stay
// with the session that set them.
#include "device_fixture.h"

namespace {

using namespace device_test;

TEST_F(DeviceObjectTest, EnumeratorListsAndBindsADeviceObject) {
  ASSERT_NO_FATAL_FAILURE(StartProcessManager());
  ComPtr<IDispatch> enumerator = New("VELKDeviceEnum", 1);
  EXPECT_EQ(Call(enumerator.get(), u"EnumDevices", {Variant::UInt32(2), Variant::UInt32(1)}).hr, S_OK);
  EXPECT_EQ(Call(enumerator.get(), u"Count").Number(), 1u);

  ComPtr<IDispatch> device = New("VELKDevice", 1);
  EXPECT_EQ(Call(device.get(), u"SN").hr, kUnbound);
  ASSERT_EQ(Call(enumerator.get(), u"get_Item", {Variant::UInt32(0), Variant::Object(device.get())}).hr, S_OK);

  // The texts are the token's as the facade reads them.
  std::shared_ptr<CDevice> token = TheDevice();
  uint8_t serial[129] = {};
  uint32_t length = 128;
  ASSERT_EQ(token->GetSN(serial, &length), 0u);
  EXPECT_EQ(Call(device.get(), u"SN").Text(), reinterpret_cast<const char*>(serial));
  EXPECT_EQ(Call(device.get(), u"Label").Text(), Label(*token));
  EXPECT_EQ(Call(device.get(), u"Manufacturer").hr, S_OK);
  EXPECT_EQ(Call(device.get(), u"DevStatus").hr, S_OK);
  const Answer isDefault = Call(device.get(), u"IsDefaultPIN");
  EXPECT_EQ(isDefault.hr, S_OK);
  EXPECT_EQ(isDefault.value->vt, VT_BOOL);

  // An index at the count fails and leaves the other object as it was.
  ComPtr<IDispatch> other = New("VELKDevice", 1);
  EXPECT_EQ(Call(enumerator.get(), u"get_Item", {Variant::UInt32(1), Variant::Object(other.get())}).hr, kFailed);
  EXPECT_EQ(Call(other.get(), u"SN").hr, kUnbound);
  EXPECT_EQ(Call(enumerator.get(), u"get_Item", {Variant::UInt32(0), Variant::Object(nullptr)}).hr, kBadArgument);

  // A forced refresh keeps the device of the token still there: the bound
  // object goes on answering, and a new binding reaches the same token.
  EXPECT_EQ(Call(enumerator.get(), u"EnumDevices", {Variant::UInt32(2), Variant::UInt32(1)}).hr, S_OK);
  CDeviceManager::GetInstance()->WaitForLoaders();
  EXPECT_EQ(Call(device.get(), u"SN").Text(), reinterpret_cast<const char*>(serial));
  ASSERT_EQ(Call(enumerator.get(), u"get_Item", {Variant::UInt32(0), Variant::Object(device.get())}).hr, S_OK);
  EXPECT_EQ(Call(device.get(), u"SN").Text(), reinterpret_cast<const char*>(serial));
}

TEST_F(DeviceObjectTest, HandlesBindOnlyTheirOwnSessionsLivingDevices) {
  ASSERT_NO_FATAL_FAILURE(StartProcessManager());
  const std::shared_ptr<CDevice> token = TheDevice();
  const uint32_t handle = script::IssueDeviceHandle(1, token);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(script::IssueDeviceHandle(1, token), handle);

  ComPtr<IDispatch> mine = New("VELKDevice", 1);
  ComPtr<IDispatch> theirs = New("VELKDevice", 2);
  EXPECT_EQ(Call(theirs.get(), u"SetObject", {Variant::UInt32(handle)}).hr, kBadArgument);
  EXPECT_EQ(Call(theirs.get(), u"SN").hr, kUnbound);
  EXPECT_EQ(Call(mine.get(), u"SetObject", {Variant::UInt32(handle ^ 0x5A5A5A5A)}).hr, kBadArgument);
  EXPECT_EQ(Call(mine.get(), u"SN").hr, kUnbound);
  EXPECT_EQ(Call(mine.get(), u"SetObject", {Variant::UInt32(handle)}).hr, S_OK);
  EXPECT_EQ(Call(mine.get(), u"SN").hr, S_OK);
  // 0 unbinds.
  EXPECT_EQ(Call(mine.get(), u"SetObject", {Variant::UInt32(0)}).hr, kBadArgument);
  EXPECT_EQ(Call(mine.get(), u"SN").hr, kUnbound);
  // A released device's handle binds nothing any more.
  token->Release();
  EXPECT_EQ(Call(mine.get(), u"SetObject", {Variant::UInt32(handle)}).hr, kBadArgument);
}

TEST_F(DeviceObjectTest, AnUnboundObjectAnswersUnboundFromEveryMemberButSetObject) {
  ComPtr<IDispatch> device = New("VELKDevice", 1);
  const auto& table = *script_test::ClassNamed("VELKDevice").defaultInterface;
  for (const velk::MemberSpec& m : table.members) {
    if (m.dispid == 1) continue;
    // Arguments that convert to every parameter type, as many as it has.
    std::vector<Variant> args;
    for (size_t i = 0; i < velk::VisibleParamCount(m); ++i) {
      const VARTYPE t = m.params()[i].type;
      args.push_back(t == VT_BSTR || t == VT_VARIANT ? Variant::Text("x")
                     : t == VT_DISPATCH          ? Variant::Object(nullptr)
                                                 : Variant::UInt32(1));
    }
    std::vector<VARIANT> reversed;
    for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(*it->get());
    DISPID named = DISPID_PROPERTYPUT;
    const bool put = m.kind == velk::MemberKind::PropertyPut;
    DISPPARAMS params{reversed.data(), put ? &named : nullptr, static_cast<UINT>(reversed.size()), put ? 1u : 0u};
    const WORD flags = put ? DISPATCH_PROPERTYPUT
                           : (m.kind == velk::MemberKind::PropertyGet ? DISPATCH_PROPERTYGET : DISPATCH_METHOD);
    Variant result;
    EXPECT_EQ(device->Invoke(m.dispid, IID_NULL, 1033, flags, &params, result.put(), nullptr, nullptr), kUnbound)
        << m.name;
  }
  EXPECT_TRUE(prompter_->Transcript().empty());
}

TEST_F(DeviceObjectTest, VerifyPinWithTextAndThroughThePrompt) {
  ASSERT_NO_FATAL_FAILURE(StartProcessManager());
  ComPtr<IDispatch> device = Bound(1);

  // A PIN type out of range touches nothing.
  EXPECT_EQ(Verify(device.get(), 2, kUserPin).hr, kBadArgument);
  Answer wrong = Verify(device.get(), 1, "wrong-pin");
  EXPECT_EQ(wrong.hr, kPinIncorrect);
  Answer right = Verify(device.get(), 1, kUserPin);
  EXPECT_EQ(right.hr, S_OK);
  EXPECT_EQ(right.Number(), 0u);
  EXPECT_TRUE(prompter_->Transcript().empty());

  struct Case {
    const char* name;
    std::vector<ScriptedAnswer> script;
    HRESULT expected;
    std::vector<std::u16string> messages;
  };
  const std::u16string retryText = velk::Utf8ToUtf16("登录失败，剩余次数：" + std::to_string(kRetries - 1) +
                                                     " 次，是否重试？");
  const Case cases[] = {
      {"cancelled at once", {ScriptedAnswer::Cancel(PromptKind::Pin)}, kCancelled, {}},
      {"right at once", {ScriptedAnswer::Pin(kUserPin)}, S_OK, {}},
      {"wrong, retry, right",
       {ScriptedAnswer::Pin("bad"), ScriptedAnswer::Box(BoxAnswer::Retry), ScriptedAnswer::Pin(kUserPin)},
       S_OK,
       {retryText}},
      {"wrong, cancel", {ScriptedAnswer::Pin("bad"), ScriptedAnswer::Box(BoxAnswer::Cancel)}, kCancelled, {retryText}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prompter_ = std::make_shared<ScriptedPrompter>(c.script);
    script::BindScriptPrompter(prompter_);
    EXPECT_EQ(Call(device.get(), u"VerifyPIN", {Variant::UInt32(1), Variant::Text("")}).hr, c.expected);
    std::vector<std::u16string> messages;
    for (const app::PromptRecord& r : prompter_->Transcript()) {
      EXPECT_FALSE(r.unexpected);
      if (r.kind == PromptKind::Message) {
        messages.push_back(r.text);
        EXPECT_EQ(r.caption, u"错误");
        EXPECT_EQ(r.buttons, app::BoxButtons::RetryCancel);
      }
    }
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(prompter_->Unanswered(), 0u);
  }
}

TEST_F(DeviceObjectTest, TheLastWrongPinLocksTheTokenAndThePromptSaysSo) {
  ASSERT_NO_FATAL_FAILURE(StartProcessManager());
  ComPtr<IDispatch> device = Bound(1);
  // Each wrong PIN is retried; the last try leaves none, and the next
  // attempt meets the locked PIN.
  std::vector<ScriptedAnswer> script;
  for (uint32_t i = 0; i < kRetries; ++i) {
    script.push_back(ScriptedAnswer::Pin("bad"));
    script.push_back(ScriptedAnswer::Box(BoxAnswer::Retry));
  }
  script.push_back(ScriptedAnswer::Pin(kUserPin));
  script.push_back(ScriptedAnswer::Box());
  prompter_ = std::make_shared<ScriptedPrompter>(script);
  script::BindScriptPrompter(prompter_);
  EXPECT_EQ(Call(device.get(), u"VerifyPIN", {Variant::UInt32(1), Variant::Text("")}).hr, kPinLocked);
  const std::vector<app::PromptRecord> transcript = prompter_->Transcript();
  ASSERT_EQ(transcript.size(), 2 * kRetries + 2);
  EXPECT_EQ(transcript[1].text, velk::Utf8ToUtf16("登录失败，剩余次数：" + std::to_string(kRetries - 1) + " 次，是否重试？"));
  EXPECT_EQ(transcript[2 * kRetries - 1].text, u"登录失败，剩余次数：未知，是否重试？");
  EXPECT_EQ(transcript.back().text, u"用户PIN码被锁，请解锁后重试！");
  EXPECT_EQ(transcript.back().icon, app::BoxIcon::Error);
  EXPECT_EQ(prompter_->Unanswered(), 0u);
  // Even the right PIN is refused now.
  EXPECT_EQ(Verify(device.get(), 1, kUserPin).hr, kPinLocked);
}

TEST_F(DeviceObjectTest, TheLoginBelongsToThePageSessionThatMadeIt) {
  ASSERT_NO_FATAL_FAILURE(StartProcessManager());
  ComPtr<IDispatch> first = Bound(1);
  ComPtr<IDispatch> second = Bound(2);
  ASSERT_EQ(Verify(first.get(), 1, kUserPin).hr, S_OK);
  std::shared_ptr<CDevice> token = TheDevice();
  EXPECT_TRUE(script::LoggedInFor(*token, 1));
  EXPECT_FALSE(script::LoggedInFor(*token, 2));
  EXPECT_FALSE(script::LoggedInFor(*token, 0)) << "the tray sees no login either";

  // The first page deletes without a prompt, and its login ends there.
  const HRESULT deleted = Call(first.get(), u"DeleteContainer", {Variant::Text("NO-SUCH"), Variant::Bool(false)}).hr;
  EXPECT_NE(deleted, kCancelled);
  EXPECT_TRUE(prompter_->Transcript().empty()) << "no prompt";
  EXPECT_FALSE(script::LoggedInFor(*token, 1));

  // The second page is asked for the PIN before deleting a container on
  // the SKF side; the first page's login ended before anything of the
  // second page's ran, so nothing is left logged in when it cancels.
  ASSERT_EQ(Verify(first.get(), 1, kUserPin).hr, S_OK);
  prompter_->Add(ScriptedAnswer::Cancel(PromptKind::Pin));
  EXPECT_EQ(Call(second.get(), u"DeleteContainer", {Variant::Text("NO-SUCH"), Variant::Bool(false)}).hr, kCancelled);
  EXPECT_EQ(prompter_->Transcript().size(), 1u);
  EXPECT_FALSE(script::LoggedInFor(*token, 1));
  EXPECT_FALSE(script::LoggedInFor(*token, 2));
}

// One page listing the devices again leaves another page's device object
// bound and working, with its login.
TEST_F(DeviceObjectTest, AnotherPagesRelistingLeavesThisPagesDeviceBound) {
  ASSERT_NO_FATAL_FAILURE(StartProcessManager());
  ComPtr<IDispatch> mine = Bound(2);
  ASSERT_EQ(Verify(mine.get(), 1, kUserPin).hr, S_OK);
  const Answer serial = Call(mine.get(), u"SN");
  ASSERT_EQ(serial.hr, S_OK);
  ComPtr<IDispatch> enumerator = New("VELKDeviceEnum", 1);
  ASSERT_EQ(Call(enumerator.get(), u"EnumDevices", {Variant::UInt32(2), Variant::UInt32(1)}).hr, S_OK);
  CDeviceManager::GetInstance()->WaitForLoaders();
  const Answer again = Call(mine.get(), u"SN");
  EXPECT_EQ(again.hr, S_OK);
  EXPECT_EQ(again.Text(), serial.Text());
  EXPECT_TRUE(script::LoggedInFor(*TheDevice(), 2)) << "its login stays";
}

// Another page's forced relisting (or a second tab's of the same origin)
// leaves this page's certificate objects answering as well as its device
// object; they go when the token goes.
TEST_F(DeviceObjectTest, AnotherPagesRelistingLeavesThisPagesCertificatesBound) {
  RsaContainer("RSABOX");
  // The PKCS#11 side is the default: its library reports the removal below.
  ASSERT_NO_FATAL_FAILURE(StartProcessManager(SDK_TYPE_PKCS11));
  ComPtr<IDispatch> device = Bound(1);
  ComPtr<IDispatch> certificates = New("VELKCertificateEnum", 1);
  ASSERT_EQ(Call(certificates.get(), u"EnumCert",
                 {Variant::UInt32(1), Variant::UInt32(0), Variant::UInt32(0), Variant::UInt32(0)})
                .hr,
            S_OK);
  ASSERT_EQ(Call(certificates.get(), u"Count").Number(), 1u);
  ComPtr<IDispatch> cert = New("VELKCertificate", 1);
  ASSERT_EQ(Call(certificates.get(), u"get_Item", {Variant::UInt32(0), Variant::Object(cert.get())}).hr, S_OK);
  const Answer subject = Call(cert.get(), u"Subject");
  const Answer serial = Call(cert.get(), u"SN");
  ASSERT_EQ(subject.hr, S_OK);
  ASSERT_EQ(serial.hr, S_OK);
  ASSERT_NE(subject.Text().find("RSABOX"), std::string::npos);

  for (const script::PageSession other : {2, 1}) {  // another page, then this page's second tab
    SCOPED_TRACE(::testing::Message() << "relisted by session " << other);
    ComPtr<IDispatch> enumerator = New("VELKDeviceEnum", other);
    ASSERT_EQ(Call(enumerator.get(), u"EnumDevices", {Variant::UInt32(2), Variant::UInt32(1)}).hr, S_OK);
    CDeviceManager::GetInstance()->WaitForLoaders();
    EXPECT_EQ(Call(cert.get(), u"Subject").Text(), subject.Text());
    EXPECT_EQ(Call(cert.get(), u"SN").Text(), serial.Text());
    EXPECT_EQ(Call(device.get(), u"SN").hr, S_OK);
    // What the enumerator collected still binds.
    ComPtr<IDispatch> again = New("VELKCertificate", 1);
    ASSERT_EQ(Call(certificates.get(), u"get_Item", {Variant::UInt32(0), Variant::Object(again.get())}).hr, S_OK);
    EXPECT_EQ(Call(again.get(), u"SN").Text(), serial.Text());
  }

  const size_t before = first_->Count();
  ASSERT_TRUE(sim_.remove(kReader));
  ASSERT_TRUE(first_->WaitFor(before + 1, kEventBound));
  EXPECT_EQ(Call(cert.get(), u"Subject").hr, kUnbound);
  EXPECT_EQ(Call(cert.get(), u"SN").hr, kUnbound);
}

TEST_F(DeviceObjectTest, ChangePinArgumentsDialogAndResult) {
  ASSERT_NO_FATAL_FAILURE(StartProcessManager());
  ComPtr<IDispatch> device = Bound(1);
  auto change = [&](ULONG type, const char* oldPin, const char* newPin) {
    return Call(device.get(), u"ChangePIN", {Variant::UInt32(type), Variant::Text(oldPin), Variant::Text(newPin)});
  };
  EXPECT_EQ(change(0, kUserPin, "NewPin#1").hr, kBadArgument);
  EXPECT_EQ(change(1, "", "NewPin#1").hr, kBadArgument);
  EXPECT_EQ(change(1, kUserPin, "").hr, kBadArgument);
  EXPECT_TRUE(prompter_->Transcript().empty());

  EXPECT_EQ(change(1, kUserPin, "NewPin#1").hr, S_OK);
  EXPECT_EQ(Verify(device.get(), 1, "NewPin#1").hr, S_OK);

  // Both empty: the PIN-change dialog.
  prompter_->Add(ScriptedAnswer::Cancel(PromptKind::PinChange));
  EXPECT_EQ(change(1, "", "").hr, kCancelled);
  prompter_->Add(ScriptedAnswer::PinChange("NewPin#1", kUserPin));
  EXPECT_EQ(change(1, "", "").hr, S_OK);
  EXPECT_EQ(Verify(device.get(), 1, kUserPin).hr, S_OK);
  // A wrong old PIN gives the token's answer and the retries left.
  const Answer wrong = change(1, "not-it", "NewPin#2");
  EXPECT_EQ(wrong.hr, kPinIncorrect);
}

TEST_F(DeviceObjectTest, LabelIsWrittenAndReadBack) {
  ASSERT_NO_FATAL_FAILURE(StartProcessManager());
  ComPtr<IDispatch> device = Bound(1);
  auto put = [&](Variant value) {
    std::vector<VARIANT> args{*value.get()};
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{args.data(), &named, 1, 1};
    return device->Invoke(5, IID_NULL, 1033, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr);
  };
  EXPECT_EQ(put(Variant::Text("")), kBadArgument);
  EXPECT_EQ(put(Variant::Text("PAGE-LABEL")), S_OK);
  // The token holds it: a new listing reads it from there.
  ComPtr<IDispatch> enumerator = New("VELKDeviceEnum", 1);
  ASSERT_EQ(Call(enumerator.get(), u"EnumDevices", {Variant::UInt32(2), Variant::UInt32(1)}).hr, S_OK);
  CDeviceManager::GetInstance()->WaitForLoaders();
  ASSERT_EQ(Call(enumerator.get(), u"get_Item", {Variant::UInt32(0), Variant::Object(device.get())}).hr, S_OK);
  EXPECT_EQ(Call(device.get(), u"Label").Text(), "PAGE-LABEL");
}

TEST_F(DeviceObjectTest, HandlersAreCalledOncePerEventAndEndWithTheSession) {
  ASSERT_NO_FATAL_FAILURE(StartProcessManager(SDK_TYPE_PKCS11));
  ComPtr<IDispatch> enumerator = New("VELKDeviceEnum", 1);
  Handler kept;
  Handler removed;
  EXPECT_EQ(Call(enumerator.get(), u"AddHandler", {Variant::Object(kept.object.get())}).hr, S_OK);
  EXPECT_EQ(Call(enumerator.get(), u"AddHandler", {Variant::Object(kept.object.get())}).hr, S_OK);
  EXPECT_EQ(Call(enumerator.get(), u"AddHandler", {Variant::Object(removed.object.get())}).hr, S_OK);
  EXPECT_EQ(Call(enumerator.get(), u"AddHandler", {Variant::Object(nullptr)}).hr, kBadArgument);
  EXPECT_EQ(Call(enumerator.get(), u"RemoveHandler", {Variant::Object(nullptr)}).hr, S_OK);
  // Registered for events without listing anew.
  EXPECT_EQ(Call(enumerator.get(), u"EnumDevices", {Variant::UInt32(2), Variant::UInt32(0)}).hr, S_OK);

  InsertToken(1);
  ASSERT_TRUE(RunUntil([&] { return !kept.events->empty() && !removed.events->empty(); }));
  ASSERT_EQ(kept.events->size(), 1u) << "added twice, called once";
  EXPECT_EQ(kept.events->at(0).label, ListedLabel(ManagedLabel(1)));
  EXPECT_EQ(kept.events->at(0).index, 1u);
  EXPECT_EQ(kept.events->at(0).type, 1u);

  // The page drops the enumerator and one handler: the other still hears.
  EXPECT_EQ(Call(enumerator.get(), u"RemoveHandler", {Variant::Object(removed.object.get())}).hr, S_OK);
  objects_.clear();
  enumerator.reset();
  ASSERT_TRUE(sim_.remove(ManagedReader(1)));
  ASSERT_TRUE(RunUntil([&] { return kept.events->size() == 2; }));
  EXPECT_EQ(kept.events->at(1).label, ListedLabel(ManagedLabel(1)));
  EXPECT_EQ(kept.events->at(1).type, 2u);
  EXPECT_EQ(removed.events->size(), 1u);

  // The session ends: the handler is let go and hears nothing more.
  // (The record lives on only in the handler object.)
  const std::weak_ptr<std::vector<Handler::Event>> watch = kept.events;
  kept.events.reset();
  kept.object.reset();
  EXPECT_FALSE(watch.expired()) << "the enumerator holds the handler";
  script::EndSession(1);
  EXPECT_TRUE(watch.expired());
}

TEST_F(DeviceObjectTest, VersionIsTheStampedOne) {
  ComPtr<IDispatch> version = New("VELKVersion", 1);
  EXPECT_EQ(Call(version.get(), u"GetVersion").Text(), VELK_TEST_PRODUCT_VERSION);
}

TEST_F(AuthCodeTest, AnAnswerUnlocksThePinOnceAndOnlyForItsSession) {
  ComPtr<IDispatch> first = Bound(1);
  ComPtr<IDispatch> second = Bound(2);
  ASSERT_NO_FATAL_FAILURE(LockUserPin(first.get()));
  const std::string code = Encrypt(key_, Fields(2, serial_, kAdminPin));

  Pending(1);
  // Another page finds no key of its own and leaves the first page's.
  EXPECT_EQ(Unlock(second.get(), code, "Unlocked#1").hr, kUnbound);
  EXPECT_EQ(Unlock(first.get(), code, "Unlocked#1").hr, S_OK);
  EXPECT_EQ(Verify(first.get(), 1, "Unlocked#1").hr, S_OK);
  // Used once.
  EXPECT_EQ(Unlock(first.get(), code, "Unlocked#2").hr, kUnbound);

  // An empty new PIN asks for it in the unlock mode; the serial number may
  // come with the token's zero padding.
  Pending(1);
  prompter_->Add(ScriptedAnswer::NewPin("Unlocked#3"));
  std::string padded = serial_;
  padded.resize(32, '\0');
  EXPECT_EQ(Unlock(first.get(), Encrypt(key_, Fields(2, padded, kAdminPin)), "").hr, S_OK);
  const auto transcript = prompter_->Transcript();
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0].mode, app::NewPinMode::Unlock);
  EXPECT_EQ(Verify(first.get(), 1, "Unlocked#3").hr, S_OK);
}

TEST_F(AuthCodeTest, BadAnswersAreRefusedAndConsumeTheKey) {
  ComPtr<IDispatch> device = Bound(1);
  std::vector<uint8_t> cut = Fields(2, serial_, kAdminPin);
  cut.resize(cut.size() - 3);  // the SO PIN's field announces more than is left
  std::vector<uint8_t> longType;
  const uint8_t eight[8] = {2, 0, 0, 0, 0, 0, 0, 0};
  PutField(longType, eight, 8);
  std::vector<uint8_t> longSerial = Fields(2, std::string(33, 'S'), kAdminPin);
  std::vector<uint8_t> longPin = Fields(2, serial_, std::string(32, 'P'));
  std::string foreign = serial_;
  foreign[0] = foreign[0] == 'X' ? 'Y' : 'X';
  // A serial number beyond 16 bytes is compared in full: the token's is
  // zero-padded where this one has one byte more.
  std::string longer = serial_;
  if (longer.size() < 16) longer.resize(16, '\0');
  longer += 'X';
  struct Case {
    const char* name;
    std::string code;
    HRESULT expected;
  };
  Key otherKey = key_;
  otherKey[0] ^= 0xFF;
  const Case cases[] = {
      {"cut plaintext", Encrypt(key_, cut), kInvalidData},
      {"type field of 8 bytes", Encrypt(key_, longType), kInvalidData},
      {"serial of 33 bytes", Encrypt(key_, longSerial), kInvalidData},
      {"SO PIN of 32 bytes", Encrypt(key_, longPin), kInvalidData},
      {"foreign serial", Encrypt(key_, Fields(2, foreign, kAdminPin)), kInvalidData},
      {"extra serial bytes", Encrypt(key_, Fields(2, longer, kAdminPin)), kInvalidData},
      {"wrong type", Encrypt(key_, Fields(1, serial_, kAdminPin)), kInvalidData},
      {"another key", Encrypt(otherKey, Fields(2, serial_, kAdminPin)), kFailed},
      {"not Base64", "%%%", static_cast<HRESULT>(0x81000010u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pending(1);
    EXPECT_EQ(Unlock(device.get(), c.code, "Unlocked#1").hr, c.expected);
    Key left{};
    EXPECT_FALSE(TheDevice()->GetAuthCodeKey(1, &left)) << "the key is consumed";
  }
  // The PIN is unchanged by all of them.
  EXPECT_EQ(Verify(device.get(), 1, kUserPin).hr, S_OK);
}

TEST_F(AuthCodeTest, ATypeOneAnswerFormatsTheTokenWithItsKeyAndSoPin) {
  ComPtr<IDispatch> device = Bound(1);
  const Answer label = Call(device.get(), u"Label");
  ASSERT_EQ(label.hr, S_OK);
  std::vector<uint8_t> plain = Fields(1, serial_, kAdminPin);
  PutField(plain, tokensim::kDefaultDevKey, static_cast<uint32_t>(tokensim::kDefaultDevKey.size()));
  Pending(1);
  prompter_->Add(ScriptedAnswer::NewPin("Formatted#1"));
  EXPECT_EQ(Call(device.get(), u"Initiliaze", {Variant::Text(Encrypt(key_, plain)), Variant::Text(""), Variant::Text("")})
                .hr,
            S_OK);
  const auto transcript = prompter_->Transcript();
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0].mode, app::NewPinMode::Format);
  EXPECT_EQ(Verify(device.get(), 1, "Formatted#1").hr, S_OK);
  EXPECT_EQ(Verify(device.get(), 1, kUserPin).hr, kPinIncorrect);
  // Without a label given, the token keeps the one it had: read afresh
  // from the token once the devices are listed again.
  ComPtr<IDispatch> enumerator = New("VELKDeviceEnum", 1);
  ASSERT_EQ(Call(enumerator.get(), u"EnumDevices", {Variant::UInt32(2), Variant::UInt32(1)}).hr, S_OK);
  ComPtr<IDispatch> relisted = Bound(1);
  EXPECT_EQ(Call(relisted.get(), u"Label").Text(), label.Text());
}

TEST_F(AuthCodeTest, InitiliazeChecksItsArgumentsBeforeDecoding) {
  ComPtr<IDispatch> device = Bound(1);
  const std::string code = Encrypt(key_, Fields(2, serial_, kAdminPin));
  auto init = [&](const std::string& authCode, const std::string& label) {
    return Call(device.get(), u"Initiliaze", {Variant::Text(authCode), Variant::Text("Pin#0001"), Variant::Text(label)});
  };
  Pending(1);
  EXPECT_EQ(init("", "L").hr, kUnbound);
  EXPECT_EQ(init(code, std::string(33, 'L')).hr, kBadArgument);
  Key left{};
  EXPECT_TRUE(TheDevice()->GetAuthCodeKey(1, &left)) << "argument errors leave the key";
  // A type-2 answer does not format.
  EXPECT_EQ(init(code, "L").hr, kInvalidData);
  EXPECT_FALSE(TheDevice()->GetAuthCodeKey(1, &left));
  EXPECT_EQ(Verify(device.get(), 1, kUserPin).hr, S_OK) << "the token is as it was";
}

}  // namespace
