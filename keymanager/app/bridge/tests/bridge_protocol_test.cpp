// The bridge's protocol frame by frame over a real connection: create,
// invoke, release, handler and typelib; handles refused for their life,
// session and kind; the serial call queue; the release of a session's
// objects on close; the caps.
#include <cstdio>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

#include <QJsonArray>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/activation.h"
#include "handoff/listen_fds.h"
#include "app/bridge/bridge_server.h"
#include "app/bridge/callback_object.h"
#include "app/bridge/origin_gate.h"
#include "app/script/registration.h"
#include "app/script/script_object.h"
#include "bridge_fixture.h"
#include "ws_client.h"

namespace tessmoor::bridge {
namespace {

using bridge_test::WsClient;

using bridge_test::kPage;
constexpr uint32_t kNotSupported = 0x81000005u;
constexpr uint32_t kBadHandle = 0x80070006u;

uint32_t Hr(const QJsonObject& answer) {
  return static_cast<uint32_t>(answer.value("error").toObject().value("hr").toDouble());
}
QString Message(const QJsonObject& answer) { return answer.value("error").toObject().value("message").toString(); }
double HandleIn(const QJsonObject& answer) { return answer.value("result").toObject().value("object").toDouble(); }

// Returns once the bridge has read every frame the page sent before: a ping
// is answered when it is read, after them.
void Settled(WsClient& page) {
  ASSERT_TRUE(page.SendFrame(0x9, "settled"));
  for (;;) {
    const std::optional<std::pair<int, std::string>> frame = page.ReadFrame();
    ASSERT_TRUE(frame.has_value());
    if (frame->first != 0xA) continue;
    EXPECT_EQ(frame->second, "settled");
    return;
  }
}

QJsonObject Create(WsClient& client, int id, const char* progId) {
  return client.Call(QJsonObject{{"id", id}, {"op", "create"}, {"progId", progId}});
}
QJsonObject Invoke(WsClient& client, int id, double handle, int dispid, const char* kind, QJsonArray args = {}) {
  return client.Call(QJsonObject{
      {"id", id}, {"op", "invoke"}, {"object", handle}, {"dispid", dispid}, {"kind", kind}, {"args", args}});
}
QJsonObject Release(WsClient& client, int id, double handle) {
  return client.Call(QJsonObject{{"id", id}, {"op", "release"}, {"object", handle}});
}

class BridgeProtocolTest : public bridge_test::BridgeServerTest {
 protected:
  // A bridge whose device listings behave as `state` says, with its limits.
  void StartEnumBridge(struct EnumBehaviour& state, BridgeLimits limits = {});
};

TEST_F(BridgeProtocolTest, FrameByFrameWithRegisteredClasses) {
  ASSERT_EQ(script::RegServerPerUser("/usr/bin/tessmoor"), 0);
  StartBridge(RegisteredClasses(count_));
  RunClient([&] {
    WsClient page(port());
    ASSERT_EQ(page.Open(kPage), 101);

    const QJsonObject typelib = page.Call(QJsonObject{{"id", 1}, {"op", "typelib"}});
    EXPECT_EQ(typelib.value("id").toInt(), 1);
    const QJsonObject library = typelib.value("result").toObject();
    EXPECT_EQ(library.value("name").toString(), "TessmoorLib");
    EXPECT_EQ(library.value("interfaces").toArray().size(), 9);
    EXPECT_EQ(library.value("coclasses").toArray().size(), 9);

    const QJsonObject created = Create(page, 2, "Tessmoor.VELKSignedData");
    EXPECT_EQ(created.value("id").toInt(), 2);
    const double cert = HandleIn(created);
    EXPECT_GE(cert, 1);
    EXPECT_EQ(created.value("result").toObject().value("interface").toString(), "IVELKSignedData");

    // A member that fails answers with an error frame; the member taken is
    // one without inputs.
    QJsonObject firstMember;
    for (const QJsonValue& iface : library.value("interfaces").toArray()) {
      if (iface.toObject().value("name") != "IVELKSignedData") continue;
      for (const QJsonValue& member : iface.toObject().value("members").toArray()) {
        bool inputs = false;
        for (const QJsonValue& param : member.toObject().value("params").toArray()) {
          inputs = inputs || param.toObject().value("direction") == "in";
        }
        if (!inputs && firstMember.isEmpty()) firstMember = member.toObject();
      }
    }
    ASSERT_FALSE(firstMember.isEmpty());
    const char* kind = firstMember.value("kind") == "propget" ? "get" : "method";
    const QJsonObject refused = Invoke(page, 3, cert, firstMember.value("dispid").toInt(), kind);
    EXPECT_EQ(refused.value("id").toInt(), 3);
    EXPECT_FALSE(refused.contains("result"));
    // The member's own failure (a signed-data object holding nothing) as an
    // error frame: its HRESULT and the text naming it.
    const uint32_t hr = Hr(refused);
    EXPECT_TRUE(FAILED(static_cast<HRESULT>(hr))) << std::hex << hr;
    char expected[64];
    std::snprintf(expected, sizeof expected, "the call failed (0x%08X)", hr);
    EXPECT_EQ(Message(refused), QString::fromLatin1(expected));

    // Automation's own refusals come back with their HRESULT too.
    EXPECT_EQ(Hr(Invoke(page, 4, cert, 999, "method")), static_cast<uint32_t>(DISP_E_MEMBERNOTFOUND));
    EXPECT_EQ(Hr(Invoke(page, 5, cert, firstMember.value("dispid").toInt(), kind, {1, 2, 3, 4, 5, 6, 7, 8, 9})),
              static_cast<uint32_t>(DISP_E_BADPARAMCOUNT));
    EXPECT_EQ(Hr(Create(page, 6, "Tessmoor.NoSuchClass")), static_cast<uint32_t>(script::CO_E_CLASSSTRING));
    EXPECT_EQ(Hr(page.Call(QJsonObject{{"id", 7}, {"op", "frobnicate"}})), static_cast<uint32_t>(E_INVALIDARG));
    EXPECT_EQ(Hr(Invoke(page, 8, cert, 1, "sideways")), static_cast<uint32_t>(E_INVALIDARG));

    // A frame that is no request answers an error and the session goes on.
    ASSERT_TRUE(page.SendText("not json"));
    const QJsonObject garbage = page.NextAnswer();
    EXPECT_TRUE(garbage.value("id").isNull());
    EXPECT_EQ(Hr(garbage), static_cast<uint32_t>(E_INVALIDARG));

    // Handles: unknown, of another kind, released.
    const double unknown = cert == 12345 ? 12346 : 12345;
    const QJsonObject notOurs = Invoke(page, 9, unknown, 1, "method");
    EXPECT_EQ(Hr(notOurs), kBadHandle);
    EXPECT_EQ(Message(notOurs), "unknown handle");
    EXPECT_EQ(Hr(Invoke(page, 10, 0, 1, "method")), kBadHandle);
    EXPECT_EQ(Hr(Invoke(page, 11, -4, 1, "method")), kBadHandle);

    const QJsonObject handler = page.Call(QJsonObject{{"id", 12}, {"op", "handler"}});
    const double handlerHandle = handler.value("result").toObject().value("handler").toDouble();
    EXPECT_GE(handlerHandle, 1);
    const QJsonObject wrongKind = Invoke(page, 13, handlerHandle, 1, "method");
    EXPECT_EQ(Hr(wrongKind), kBadHandle);
    EXPECT_EQ(Message(wrongKind), "handle of another kind");
    // An object where a handler is expected, and the reverse, in arguments.
    const QJsonObject objectAsHandler =
        Invoke(page, 14, cert, firstMember.value("dispid").toInt(), kind, {QJsonObject{{"handler", cert}}});
    EXPECT_EQ(Hr(objectAsHandler), kBadHandle);
    EXPECT_EQ(Message(objectAsHandler), "handle of another kind");

    EXPECT_TRUE(Release(page, 15, cert).value("result").isNull());
    EXPECT_FALSE(Release(page, 15, cert).contains("result"));
    EXPECT_EQ(Hr(Release(page, 16, cert)), kBadHandle);
    EXPECT_EQ(Hr(Invoke(page, 17, cert, 1, "method")), kBadHandle);
    page.Close();
  });
}

TEST_F(BridgeProtocolTest, AHandleOfAnotherSessionIsRefusedThereAndStillServesItsOwn) {
  ASSERT_EQ(script::RegServerPerUser("/usr/bin/tessmoor"), 0);
  StartBridge(RegisteredClasses(count_));
  RunClient([&] {
    WsClient first(port());
    WsClient second(port());
    ASSERT_EQ(first.Open(kPage), 101);
    ASSERT_EQ(second.Open(kPage), 101);
    const double mine = HandleIn(Create(first, 1, "Tessmoor.VELKVersion"));
    const double theirs = HandleIn(Create(second, 1, "Tessmoor.VELKVersion.1"));
    ASSERT_GE(mine, 1);
    ASSERT_GE(theirs, 1);
    EXPECT_NE(mine, theirs);

    const QJsonObject invoke = Invoke(first, 2, theirs, 1, "method");
    EXPECT_EQ(Hr(invoke), kBadHandle);
    EXPECT_EQ(Message(invoke), "unknown handle");  // nothing tells the handle is in use
    EXPECT_EQ(Hr(Release(first, 3, theirs)), kBadHandle);
    EXPECT_EQ(Hr(Invoke(first, 4, mine, 1, "method", {QJsonObject{{"object", theirs}}})), kBadHandle);
    // The owner still has it: the version comes back.
    EXPECT_TRUE(Invoke(second, 2, theirs, 1, "method").value("result").isString());
    EXPECT_TRUE(Release(second, 3, theirs).value("result").isNull());
    first.Close();
    second.Close();
  });
}

// A class whose members the test writes, over the real member table of
// IVELKDeviceEnum: EnumDevices (1) runs a nested event loop as a modal
// dialog does, Count (2) answers, AddHandler (4) keeps and fires the
// handler, get_Item (3) records the object it was given.
struct EnumBehaviour {
  Bridge* bridge = nullptr;
  std::vector<std::string> log;
  velk::ComPtr<IDispatch> handler;
  IDispatch* itemGiven = nullptr;
  bool waitForPageToLeave = false;
  bool streamReturned = false;
  // When set, EnumDevices runs its loop until this is set instead, and
  // tells when it has begun.
  std::atomic<bool>* holdUntil = nullptr;
  std::atomic<bool> dialogRuns{false};
  // The sessions whose enumerators answered Count, in turn, with the calls
  // waiting then.
  std::vector<std::pair<SessionId, size_t>> counted;
};

ObjectFactory EnumFactory(velk::ObjectCount& count, EnumBehaviour& state) {
  return [&count, &state](std::string_view progId, SessionId session, velk::ComPtr<IDispatch>& out) -> HRESULT {
    const script::ScriptClass* cls = script::FindClassByProgId(progId);
    if (cls == nullptr) return script::CO_E_CLASSSTRING;
    out = script::CreateScriptObject(*cls, count, [&count, &state, session](const velk::MemberSpec& member,
                                                                            velk::CallFrame& frame) {
      if (member.name == "EnumDevices") {
        state.log.push_back("EnumDevices begins");
        // The dialog's loop runs until the next call has arrived, and then
        // on a little so a wrongly started call would have run in it.
        if (state.holdUntil != nullptr) {
          state.dialogRuns = true;
          while (!*state.holdUntil) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        while (state.holdUntil == nullptr && state.bridge->queuedCalls() == 0) {
          QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
        state.log.push_back("EnumDevices ends");
        return S_OK;
      }
      if (member.name == "Count") {
        state.log.push_back("Count");
        state.counted.emplace_back(session, state.bridge->queuedCalls());
        *frame.Slot<ULONG>(0) = 5;
        return S_OK;
      }
      if (member.name == "AddHandler") {
        state.handler = velk::ComPtr<IDispatch>::Retain(frame.Object(0));
        velk::Variant args[2] = {velk::Variant::Text("inserted"), velk::Variant::Int32(7)};  // last first
        DISPPARAMS params{args[0].get(), nullptr, 2, 0};
        return state.handler->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr,
                                     nullptr);
      }
      if (member.name == "RemoveHandler") {
        return frame.Object(0) == state.handler.get() ? S_OK : E_INVALIDARG;
      }
      if (member.name == "get_Stream") {
        // Hands out a new object; when asked, tells the page it runs and
        // answers only after the page has gone.
        if (state.waitForPageToLeave) {
          DISPPARAMS none{nullptr, nullptr, 0, 0};
          state.handler->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
          while (state.bridge->sessionCount() > 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        const script::ScriptClass* version = script::FindClassByProgId("Tessmoor.VELKVersion");
        *frame.Slot<IUnknown*>(0) = script::CreateScriptObject(*version, count, script::NotBuiltYet()).release();
        state.streamReturned = true;
        return S_OK;
      }
      if (member.name == "get_Item") {
        state.itemGiven = frame.Object(1);
        return S_OK;
      }
      return static_cast<HRESULT>(kNotSupported);
    });
    return S_OK;
  };
}

void BridgeProtocolTest::StartEnumBridge(EnumBehaviour& state, BridgeLimits limits) {
  StartBridge(EnumFactory(count_, state), limits);
  state.bridge = bridge_.get();
}

TEST_F(BridgeProtocolTest, ACallArrivingDuringARunningCallWaitsItsTurn) {
  EnumBehaviour state;
  StartEnumBridge(state);
  RunClient([&] {
    WsClient page(port());
    ASSERT_EQ(page.Open(kPage), 101);
    const double devices = HandleIn(Create(page, 1, "Tessmoor.VELKDeviceEnum"));
    // Two calls sent back to back: the second arrives while the first runs.
    ASSERT_TRUE(page.SendText(R"({"id":2,"op":"invoke","object":)" + std::to_string(static_cast<uint32_t>(devices)) +
                              R"(,"dispid":1,"kind":"method","args":[0]})"));
    ASSERT_TRUE(page.SendText(R"({"id":3,"op":"invoke","object":)" + std::to_string(static_cast<uint32_t>(devices)) +
                              R"(,"dispid":2,"kind":"get","args":[]})"));
    const QJsonObject first = page.NextAnswer();
    const QJsonObject second = page.NextAnswer();
    EXPECT_EQ(first.value("id").toInt(), 2);
    EXPECT_TRUE(first.value("result").isNull());
    EXPECT_EQ(second.value("id").toInt(), 3);
    EXPECT_EQ(second.value("result").toInt(), 5);
    page.Close();
  });
  EXPECT_EQ(state.log, (std::vector<std::string>{"EnumDevices begins", "EnumDevices ends", "Count"}));
}

TEST_F(BridgeProtocolTest, HandlersFireEventsAndObjectsPassAsArguments) {
  EnumBehaviour state;
  StartEnumBridge(state);
  RunClient([&] {
    WsClient page(port());
    ASSERT_EQ(page.Open(kPage), 101);
    const double devices = HandleIn(Create(page, 1, "Tessmoor.VELKDeviceEnum"));
    const double device = HandleIn(Create(page, 2, "Tessmoor.VELKDevice"));
    const double handler =
        page.Call(QJsonObject{{"id", 3}, {"op", "handler"}}).value("result").toObject().value("handler").toDouble();

    const QJsonObject added = Invoke(page, 4, devices, 4, "method", {QJsonObject{{"handler", handler}}});
    EXPECT_TRUE(added.value("result").isNull()) << QJsonDocument(added).toJson().toStdString();
    ASSERT_EQ(page.events().size(), 1u);
    EXPECT_EQ(page.events()[0].value("event").toDouble(), handler);
    EXPECT_EQ(page.events()[0].value("args").toArray(), (QJsonArray{7, "inserted"}));
    // The same handle is the same object.
    EXPECT_TRUE(Invoke(page, 5, devices, 5, "method", {QJsonObject{{"handler", handler}}}).value("result").isNull());

    EXPECT_TRUE(Invoke(page, 6, devices, 3, "method", {0, QJsonObject{{"object", device}}}).value("result").isNull());
    page.Close();
  });
  ServeUntil([&] { return bridge_->sessionCount() == 0; });
  EXPECT_NE(state.itemGiven, nullptr);
  // The page is gone: its handler reaches nothing.
  ASSERT_TRUE(state.handler);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(state.handler->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
            RPC_E_DISCONNECTED);
  state.handler.reset();
}

TEST_F(BridgeProtocolTest, ObjectsACallReturnsGetHandlesUnlessThePageLeftMeanwhile) {
  EnumBehaviour state;
  StartEnumBridge(state);
  RunClient([&] {
    WsClient page(port());
    ASSERT_EQ(page.Open(kPage), 101);
    const double envelope = HandleIn(Create(page, 1, "Tessmoor.VELKEnvelopedData"));
    const QJsonObject answer = Invoke(page, 2, envelope, 4, "method");
    const QJsonObject returned = answer.value("result").toObject();
    EXPECT_EQ(returned.value("interface").toString(), "IVELKVersion");
    const double version = returned.value("object").toDouble();
    EXPECT_GE(version, 1);
    EXPECT_NE(version, envelope);
    EXPECT_EQ(Hr(Invoke(page, 3, version, 1, "method")), kNotSupported);
    page.Close();
  });
  ServeUntil([&] { return bridge_->sessionCount() == 0; });
  EXPECT_EQ(count_.count(), 0u);

  // The page leaves while the call runs: the object the call returns gets
  // no handle, and nothing of the page is left behind.
  state.waitForPageToLeave = true;
  state.streamReturned = false;
  RunClient([&] {
    WsClient page(port());
    ASSERT_EQ(page.Open(kPage), 101);
    const double devices = HandleIn(Create(page, 1, "Tessmoor.VELKDeviceEnum"));
    const double handler =
        page.Call(QJsonObject{{"id", 2}, {"op", "handler"}}).value("result").toObject().value("handler").toDouble();
    Invoke(page, 3, devices, 4, "method", {QJsonObject{{"handler", handler}}});
    const double envelope = HandleIn(Create(page, 4, "Tessmoor.VELKEnvelopedData"));
    ASSERT_TRUE(page.SendText(R"({"id":5,"op":"invoke","object":)" +
                              std::to_string(static_cast<uint32_t>(envelope)) +
                              R"(,"dispid":4,"kind":"method","args":[]})"));
    const std::optional<std::string> running = page.ReadText();  // the event: the call runs
    ASSERT_TRUE(running);
    EXPECT_NE(running->find("\"event\""), std::string::npos);
    page.Close();
  });
  ServeUntil([&] { return state.streamReturned; });
  EXPECT_EQ(bridge_->sessionCount(), 0u);
  EXPECT_EQ(bridge_->handleCount(), 0u);
  EXPECT_EQ(count_.count(), 0u);
  state.handler.reset();
}

TEST_F(BridgeProtocolTest, ClosingAConnectionReleasesEveryObjectOfItsSession) {
  ASSERT_EQ(script::RegServerPerUser("/usr/bin/tessmoor"), 0);
  StartBridge(RegisteredClasses(count_));
  WsClient staying(port());  // open through both runs below
  RunClient([&] {
    WsClient leaving(port());
    ASSERT_EQ(staying.Open(kPage), 101);
    ASSERT_EQ(leaving.Open(kPage), 101);
    EXPECT_GE(HandleIn(Create(staying, 1, "Tessmoor.VELKSignedData")), 1);
    for (int i = 0; i < 5; ++i) EXPECT_GE(HandleIn(Create(leaving, i, "Tessmoor.VELKCertificateEnum")), 1);
    leaving.Call(QJsonObject{{"id", 9}, {"op", "handler"}});
    leaving.Close();
  });
  ServeUntil([&] { return bridge_->sessionCount() == 1; });
  EXPECT_EQ(count_.count(), 1u);
  EXPECT_EQ(bridge_->handleCount(), 1u);
  // A connection dropped without a close frame goes the same way.
  RunClient([&] {
    WsClient dropped(port());
    ASSERT_EQ(dropped.Open(kPage), 101);
    EXPECT_GE(HandleIn(Create(dropped, 1, "Tessmoor.VELKTimestamp")), 1);
  });
  ServeUntil([&] { return bridge_->sessionCount() == 1; });
  EXPECT_EQ(count_.count(), 1u);
  EXPECT_EQ(bridge_->handleCount(), 1u);
  RunClient([&] { staying.Close(); });
  ServeUntil([&] { return bridge_->sessionCount() == 0; });
  EXPECT_EQ(count_.count(), 0u);
  EXPECT_EQ(bridge_->handleCount(), 0u);
}

// A page's device enumerator keeps the module's count, and so a local
// server, after the page let the object go, for as long as the page stays:
// its handler still waits for events. The page gone, the count drops.
TEST_F(BridgeProtocolTest, ADeviceEnumeratorHoldsTheModuleUntilItsPageLeaves) {
  ASSERT_EQ(script::RegServerPerUser("/usr/bin/tessmoor"), 0);
  int lastReleases = 0;
  velk::ObjectCount module([&] { ++lastReleases; });
  StartBridge(RegisteredClasses(module));
  WsClient page(port());
  RunClient([&] {
    ASSERT_EQ(page.Open(kPage), 101);
    const double devices = HandleIn(Create(page, 1, "Tessmoor.VELKDeviceEnum"));
    const double handler =
        page.Call(QJsonObject{{"id", 2}, {"op", "handler"}}).value("result").toObject().value("handler").toDouble();
    EXPECT_TRUE(Invoke(page, 3, devices, 4, "method", {QJsonObject{{"handler", handler}}}).value("result").isNull());
    const double version = HandleIn(Create(page, 4, "Tessmoor.VELKVersion"));
    EXPECT_TRUE(Release(page, 5, devices).value("result").isNull());
    EXPECT_TRUE(Release(page, 6, version).value("result").isNull());
  });
  EXPECT_EQ(module.count(), 1u);
  EXPECT_EQ(lastReleases, 0);
  RunClient([&] { page.Close(); });
  ServeUntil([&] { return bridge_->sessionCount() == 0; });
  EXPECT_EQ(module.count(), 0u);
  EXPECT_EQ(lastReleases, 1);
  bridge_.reset();
}

TEST_F(BridgeProtocolTest, CapsAnswerAnErrorAndTheBridgeGoesOnServing) {
  ASSERT_EQ(script::RegServerPerUser("/usr/bin/tessmoor"), 0);
  BridgeLimits limits;
  limits.maxSessions = 2;
  limits.maxObjectsPerSession = 2;
  limits.maxFrameBytes = 4096;
  StartBridge(RegisteredClasses(count_), limits);
  RunClient([&] {
    WsClient a(port());
    WsClient b(port());
    WsClient c(port());
    ASSERT_EQ(a.Open(kPage), 101);
    ASSERT_EQ(b.Open(kPage), 101);
    EXPECT_EQ(c.Open(kPage), 503);

    const double one = HandleIn(Create(a, 1, "Tessmoor.VELKVersion"));
    EXPECT_GE(HandleIn(Create(a, 2, "Tessmoor.VELKVersion")), 1);
    const QJsonObject third = Create(a, 3, "Tessmoor.VELKVersion");
    EXPECT_EQ(Hr(third), static_cast<uint32_t>(kTooManyObjects));
    EXPECT_EQ(Message(third), "too many objects");
    EXPECT_TRUE(Release(a, 4, one).value("result").isNull());
    EXPECT_GE(HandleIn(Create(a, 5, "Tessmoor.VELKVersion")), 1);
    // The cap is per session.
    EXPECT_GE(HandleIn(Create(b, 1, "Tessmoor.VELKVersion")), 1);

    // A frame above the cap closes its own connection only.
    ASSERT_TRUE(b.SendText(R"({"id":2,"op":"typelib","pad":")" + std::string(5000, 'x') + R"("})"));
    EXPECT_FALSE(b.ReadText());
    EXPECT_EQ(b.closeCode(), 1009);
    EXPECT_EQ(a.Call(QJsonObject{{"id", 6}, {"op", "typelib"}}).value("result").toObject().value("name").toString(),
              "TessmoorLib");
    // A frame under the cap is served.
    EXPECT_EQ(a.Call(QJsonObject{{"id", 7}, {"op", "typelib"}, {"pad", QString(3000, 'y')}}).value("id").toInt(), 7);
    a.Close();
  });
}

// Frames as browsers send them: a request in several frames, with a ping
// between them, is one request; a ping is answered; a binary message is
// answered with an error. A frame not masked, one with extension bits, a
// continuation of nothing, a fragmented control frame and a text that is not
// UTF-8 close their connection with the code saying why, and the bridge
// serves on.
TEST_F(BridgeProtocolTest, FramesAreReadAsBrowsersSendThem) {
  StartBridge(RegisteredClasses(count_));
  RunClient([&] {
    WsClient page(port());
    ASSERT_EQ(page.Open(kPage), 101);
    ASSERT_TRUE(page.SendFrame(0x1, R"({"id":1,)", false));
    ASSERT_TRUE(page.SendFrame(0x9, "between"));
    ASSERT_TRUE(page.SendFrame(0x0, R"("op":)", false));
    ASSERT_TRUE(page.SendFrame(0x0, R"("typelib"})", true));
    const std::optional<std::pair<int, std::string>> pong = page.ReadFrame();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->first, 0xA);
    EXPECT_EQ(pong->second, "between");
    EXPECT_EQ(page.NextAnswer().value("id").toInt(), 1);
    ASSERT_TRUE(page.SendFrame(0x2, "\x01\x02"));
    EXPECT_EQ(Hr(page.NextAnswer()), static_cast<uint32_t>(E_INVALIDARG));

    struct Case {
      const char* what;
      int opcode;
      std::string payload;
      bool fin;
      bool masked;
      int closeCode;
    };
    const Case cases[] = {
        {"not masked", 0x1, R"({"id":1,"op":"typelib"})", true, false, 1002},
        {"an extension bit", 0x41, R"({"id":1,"op":"typelib"})", true, true, 1002},
        {"a continuation of nothing", 0x0, R"({"id":1,"op":"typelib"})", true, true, 1002},
        {"a ping in pieces", 0x9, "ping", false, true, 1002},
        {"not UTF-8", 0x1, "{\"id\":1,\"op\":\"\xff\xfe\"}", true, true, 1007},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      WsClient bad(port());
      ASSERT_EQ(bad.Open(kPage), 101);
      ASSERT_TRUE(bad.SendFrame(c.opcode, c.payload, c.fin, c.masked));
      EXPECT_FALSE(bad.ReadText());
      EXPECT_EQ(bad.closeCode(), c.closeCode);
    }
    EXPECT_EQ(page.Call(QJsonObject{{"id", 2}, {"op", "typelib"}}).value("id").toInt(), 2);
    page.Close();
  });
}

// A page's EnumDevices call that runs in a dialog's loop until the test
// ends the dialog.
struct HeldDialog {
  EnumBehaviour state;
  std::atomic<bool> ends{false};
  HeldDialog() { state.holdUntil = &ends; }
  // Sends the call on `page` to its enumerator `devices`; returns once the
  // call runs.
  bool Begin(WsClient& page, int id, double devices) {
    if (!page.SendText(R"({"id":)" + std::to_string(id) + R"(,"op":"invoke","object":)" +
                       std::to_string(static_cast<uint32_t>(devices)) + R"(,"dispid":1,"kind":"method","args":[0]})")) {
      return false;
    }
    while (!state.dialogRuns) std::this_thread::yield();
    return true;
  }
  void End() {
    ends = true;
    QMetaObject::invokeMethod(&bridge_test::App(), [] {}, Qt::QueuedConnection);  // wakes the dialog's loop
  }
};

// While one page's call runs in a dialog's loop, the calls other pages send
// wait up to the caps on their count (per session and in all) and on the
// bytes pages' messages hold; one over a cap is answered at once (the server
// is busy) and dropped, and the calls that waited are served in order once
// the dialog ends.
TEST_F(BridgeProtocolTest, CallsWaitingBehindADialogAreCapped) {
  HeldDialog held;
  EnumBehaviour& state = held.state;
  BridgeLimits limits;
  limits.maxQueuedCallsPerSession = 3;
  limits.maxQueuedCalls = 5;
  limits.maxQueuedCallsPerEntry = 5;
  limits.maxPageBytes = 6000;
  limits.maxPageBytesPerEntry = 6000;
  StartEnumBridge(state, limits);
  RunClient([&] {
    WsClient dialog(port());
    WsClient b(port());
    WsClient c(port());
    WsClient d(port());
    for (WsClient* page : {&dialog, &b, &c, &d}) ASSERT_EQ(page->Open(kPage), 101);
    ASSERT_TRUE(held.Begin(dialog, 2, HandleIn(Create(dialog, 1, "Tessmoor.VELKDeviceEnum"))));

    auto frame = [](int id, size_t pad) {
      return R"({"id":)" + std::to_string(id) + R"(,"op":"typelib","pad":")" + std::string(pad, 'x') + R"("})";
    };
    struct Case {
      WsClient* page;
      int id;
      size_t pad;
      bool waits;
      const char* why;
    };
    const std::vector<Case> cases = {
        {&b, 1, 10, true, "first call of b"},
        {&b, 2, 10, true, "second call of b"},
        {&b, 3, 10, true, "third call of b"},
        {&b, 4, 10, false, "a fourth call of one session"},
        {&c, 1, 6500, false, "more bytes than pages may hold"},
        {&c, 2, 2500, true, "a large call of c"},
        {&d, 1, 3500, false, "all bytes together above the bound"},
        {&d, 2, 10, true, "the fifth call waiting"},
        {&d, 3, 10, false, "a sixth call waiting"},
    };
    for (const Case& k : cases) {
      ASSERT_TRUE(k.page->SendText(frame(k.id, k.pad))) << k.why;
      if (k.waits) {
        Settled(*k.page);
        continue;
      }
      const QJsonObject refused = k.page->NextAnswer();
      EXPECT_EQ(refused.value("id").toInt(), k.id) << k.why;
      EXPECT_EQ(Hr(refused), static_cast<uint32_t>(kCallsWaiting)) << k.why;
      EXPECT_EQ(Message(refused), "too many calls waiting") << k.why;
    }
    held.End();
    EXPECT_TRUE(dialog.NextAnswer().value("result").isNull());
    for (const Case& k : cases) {
      if (!k.waits) continue;
      const QJsonObject answer = k.page->NextAnswer();
      EXPECT_EQ(answer.value("id").toInt(), k.id) << k.why;
      EXPECT_EQ(answer.value("result").toObject().value("name").toString(), "TessmoorLib") << k.why;
    }
    // Served calls leave room: b queues again, c's large call fits again.
    EXPECT_EQ(b.Call(QJsonObject{{"id", 9}, {"op", "typelib"}}).value("id").toInt(), 9);
    EXPECT_EQ(c.Call(QJsonObject{{"id", 9}, {"op", "typelib"}, {"pad", QString(5000, 'y')}}).value("id").toInt(), 9);
    for (WsClient* page : {&dialog, &b, &c, &d}) page->Close();
  });
  EXPECT_EQ(bridge_->queuedCalls(), 0u);
  EXPECT_EQ(bridge_->pageBytes(), 0);
}

// A trusted site whose sessions are full of calls waiting (as forced device
// refreshes pile up behind a dialog) takes no more than its entry's share,
// and the sites together leave the configured page its share: the page's
// calls still wait their turn and run.
TEST_F(BridgeProtocolTest, ASitesWaitingCallsLeaveThePageItsShare) {
  TrustSites({"a.test", "b.test"});
  HeldDialog held;
  EnumBehaviour& state = held.state;
  BridgeLimits limits;
  limits.maxQueuedCalls = 8;
  limits.maxQueuedCallsPerEntry = 4;
  StartEnumBridge(state, limits);
  RunClient([&] {
    WsClient dialog(port());
    WsClient a1(port());
    WsClient a2(port());
    WsClient b1(port());
    WsClient user(port());
    ASSERT_EQ(dialog.Open(kPage), 101);
    ASSERT_EQ(a1.Open("http://a.test"), 101);
    ASSERT_EQ(a2.Open("http://s2.a.test"), 101);
    ASSERT_EQ(b1.Open("http://b.test"), 101);
    ASSERT_EQ(user.Open(kPage), 101);
    const double aDevices = HandleIn(Create(a1, 1, "Tessmoor.VELKDeviceEnum"));
    ASSERT_TRUE(held.Begin(dialog, 2, HandleIn(Create(dialog, 1, "Tessmoor.VELKDeviceEnum"))));

    // Forced refreshes of the site's enumerator, from both its sessions.
    auto refresh = [&](int id) {
      return R"({"id":)" + std::to_string(id) + R"(,"op":"invoke","object":)" +
             std::to_string(static_cast<uint32_t>(aDevices)) + R"(,"dispid":1,"kind":"method","args":[2,1]})";
    };
    auto typelib = [](int id) { return R"({"id":)" + std::to_string(id) + R"(,"op":"typelib"})"; };
    struct Case {
      WsClient* page;
      std::string frame;
      int id;
      bool waits;
      const char* why;
    };
    const std::vector<Case> cases = {
        {&a1, refresh(11), 11, true, "a's first call"},
        {&a1, refresh(12), 12, true, "a's second call"},
        {&a2, typelib(21), 21, true, "a's third call, from another session"},
        {&a2, typelib(22), 22, true, "a's fourth call"},
        {&a1, refresh(13), 13, false, "a fifth call of the same entry"},
        {&b1, typelib(31), 31, false, "another site: the sites' share is taken"},
        {&user, typelib(41), 41, true, "the page's first call"},
        {&user, typelib(42), 42, true, "the page's second call"},
        {&dialog, typelib(3), 3, true, "the page's third call, from its other session"},
        {&user, typelib(43), 43, true, "the page's fourth call"},
        {&user, typelib(44), 44, false, "the page over its own share"},
    };
    for (const Case& k : cases) {
      ASSERT_TRUE(k.page->SendText(k.frame)) << k.why;
      if (k.waits) {
        Settled(*k.page);
        continue;
      }
      const QJsonObject refused = k.page->NextAnswer();
      EXPECT_EQ(refused.value("id").toInt(), k.id) << k.why;
      EXPECT_EQ(Hr(refused), static_cast<uint32_t>(kCallsWaiting)) << k.why;
    }
    held.End();
    EXPECT_TRUE(dialog.NextAnswer().value("result").isNull());
    for (const Case& k : cases) {
      if (!k.waits) continue;
      const QJsonObject answer = k.page->NextAnswer();
      EXPECT_EQ(answer.value("id").toInt(), k.id) << k.why;
      EXPECT_FALSE(answer.contains("error")) << k.why;
    }
    // With the calls served, the other site's calls wait and run again.
    EXPECT_EQ(b1.Call(QJsonObject{{"id", 32}, {"op", "typelib"}}).value("id").toInt(), 32);
    for (WsClient* page : {&dialog, &a1, &a2, &b1, &user}) page->Close();
  });
}

// The calls waiting are taken in turn per entry: while a site's calls wait
// behind a dialog, the page's calls are served between them, one site call
// at most before each, not after all of them.
TEST_F(BridgeProtocolTest, WaitingCallsAreTakenInTurnPerEntry) {
  TrustSites({"a.test"});
  HeldDialog held;
  EnumBehaviour& state = held.state;
  StartEnumBridge(state);
  RunClient([&] {
    WsClient dialog(port());
    WsClient site(port());
    WsClient user(port());
    ASSERT_EQ(dialog.Open(kPage), 101);
    ASSERT_EQ(site.Open("http://a.test"), 101);
    ASSERT_EQ(user.Open(kPage), 101);
    const double siteDevices = HandleIn(Create(site, 1, "Tessmoor.VELKDeviceEnum"));
    const double userDevices = HandleIn(Create(user, 1, "Tessmoor.VELKDeviceEnum"));
    ASSERT_TRUE(held.Begin(dialog, 2, HandleIn(Create(dialog, 1, "Tessmoor.VELKDeviceEnum"))));
    auto count = [](int id, double devices) {
      return R"({"id":)" + std::to_string(id) + R"(,"op":"invoke","object":)" +
             std::to_string(static_cast<uint32_t>(devices)) + R"(,"dispid":2,"kind":"get","args":[]})";
    };
    for (int id = 10; id < 14; ++id) ASSERT_TRUE(site.SendText(count(id, siteDevices)));
    Settled(site);
    for (int id = 20; id < 22; ++id) ASSERT_TRUE(user.SendText(count(id, userDevices)));
    Settled(user);
    held.End();
    EXPECT_TRUE(dialog.NextAnswer().value("result").isNull());
    for (int id = 10; id < 14; ++id) EXPECT_EQ(site.NextAnswer().value("id").toInt(), id);
    for (int id = 20; id < 22; ++id) EXPECT_EQ(user.NextAnswer().value("id").toInt(), id);
    for (WsClient* page : {&dialog, &site, &user}) page->Close();
  });
  // Sessions are numbered as they opened: the dialog's 1, the site's 2, the
  // user's 3.
  std::vector<SessionId> order;
  for (const auto& [session, waiting] : state.counted) order.push_back(session);
  EXPECT_EQ(order, (std::vector<SessionId>{2, 3, 2, 3, 2, 2}));
}

// One connection's burst is read a part at a time, the other connections
// served in between: a page's call sent after a site's burst of calls is
// read, and served, long before the burst has all been read.
TEST_F(BridgeProtocolTest, OneConnectionsBurstDoesNotKeepTheOthersWaiting) {
  TrustSites({"a.test"});
  EnumBehaviour state;
  BridgeLimits limits;
  limits.maxQueuedCalls = 4096;
  limits.maxQueuedCallsPerEntry = 2048;
  limits.maxQueuedCallsPerSession = 2048;
  StartEnumBridge(state, limits);
  constexpr int kBurst = 1000;
  WsClient site(port());
  WsClient user(port());
  double userDevices = 0;
  std::string burst;
  RunClient([&] {
    ASSERT_EQ(site.Open("http://a.test"), 101);
    ASSERT_EQ(user.Open(kPage), 101);
    const double siteDevices = HandleIn(Create(site, 1, "Tessmoor.VELKDeviceEnum"));
    userDevices = HandleIn(Create(user, 1, "Tessmoor.VELKDeviceEnum"));
    for (int id = 0; id < kBurst; ++id) {
      burst += WsClient::Frame(0x1, R"({"id":)" + std::to_string(id) + R"(,"op":"invoke","object":)" +
                                        std::to_string(static_cast<uint32_t>(siteDevices)) +
                                        R"(,"dispid":2,"kind":"get","args":[]})");
    }
  });
  // The burst and then the page's call wait in the kernel before the bridge
  // reads any of them.
  ASSERT_TRUE(site.SendRaw(burst));
  ASSERT_TRUE(user.SendText(R"({"id":2,"op":"invoke","object":)" + std::to_string(static_cast<uint32_t>(userDevices)) +
                            R"(,"dispid":2,"kind":"get","args":[]})"));
  RunClient([&] {
    const QJsonObject answer = user.NextAnswer();
    EXPECT_EQ(answer.value("id").toInt(), 2);
    EXPECT_EQ(answer.value("result").toInt(), 5);
    for (int id = 0; id < kBurst; ++id) EXPECT_EQ(site.NextAnswer().value("id").toInt(), id);
    site.Close();
    user.Close();
  });
  // When the page's call ran, the site's calls served and waiting were
  // those read so far.
  const auto users = std::find_if(state.counted.begin(), state.counted.end(),
                                  [](const auto& count) { return count.first == 2; });
  ASSERT_NE(users, state.counted.end());
  const size_t read = static_cast<size_t>(users - state.counted.begin()) + users->second;
  EXPECT_LT(read, static_cast<size_t>(kBurst / 2));
}

// The bytes pages' messages hold at once are bounded for the program and
// shared out per entry, with room for the page's largest message kept: a
// message whose bytes do not fit is read on without being kept, answered as
// a full queue is (by the id its start names) and the session serves on. A
// message in several frames is charged frame by frame.
TEST_F(BridgeProtocolTest, MessagesPassingTheBoundOnPageDataAreRefused) {
  TrustSites({"a.test", "b.test"});
  HeldDialog held;
  EnumBehaviour& state = held.state;
  BridgeLimits limits;
  limits.maxFrameBytes = 5000;
  limits.maxPageBytes = 14000;
  limits.maxPageBytesPerEntry = 7000;  // 5000 of it kept for the page: the sites hold 9000 at most
  StartEnumBridge(state, limits);
  RunClient([&] {
    WsClient dialog(port());
    WsClient a1(port());
    WsClient a2(port());
    WsClient b1(port());
    WsClient user(port());
    ASSERT_EQ(dialog.Open(kPage), 101);
    ASSERT_EQ(a1.Open("http://a.test"), 101);
    ASSERT_EQ(a2.Open("http://s2.a.test"), 101);
    ASSERT_EQ(b1.Open("http://b.test"), 101);
    ASSERT_EQ(user.Open(kPage), 101);
    ASSERT_TRUE(held.Begin(dialog, 2, HandleIn(Create(dialog, 1, "Tessmoor.VELKDeviceEnum"))));

    // A typelib request of exactly `bytes`, whole or in frames of `piece`.
    auto request = [](int id, size_t bytes) {
      const std::string start = R"({"id":)" + std::to_string(id) + R"(,"op":"typelib","pad":")";
      return start + std::string(bytes - start.size() - 2, 'x') + "\"}";
    };
    auto send = [](WsClient& page, const std::string& text, size_t piece) {
      if (piece == 0) return page.SendText(text);
      for (size_t at = 0; at < text.size(); at += piece) {
        const bool last = at + piece >= text.size();
        if (!page.SendFrame(at == 0 ? 0x1 : 0x0, text.substr(at, piece), last)) return false;
      }
      return true;
    };
    struct Case {
      WsClient* page;
      int id;
      size_t bytes;
      size_t piece;  // 0: one frame
      bool waits;
      const char* why;
    };
    const std::vector<Case> cases = {
        {&a1, 1, 4000, 0, true, "a site's large message"},
        {&a2, 1, 3000, 1000, true, "the same entry's, in frames: 7000 in all"},
        {&a1, 2, 100, 0, false, "past the entry's share"},
        {&b1, 1, 2500, 0, false, "another site past the sites' part"},
        {&b1, 2, 4000, 1000, false, "in frames: the third frame passes it"},
        {&b1, 3, 1500, 0, true, "another site within it: 8500 for the sites"},
        {&user, 1, 4900, 0, true, "the page's largest message in the room kept for it"},
        {&user, 2, 700, 0, false, "past the bound for the whole program"},
    };
    for (const Case& k : cases) {
      ASSERT_TRUE(send(*k.page, request(k.id, k.bytes), k.piece)) << k.why;
      if (k.waits) {
        Settled(*k.page);
        continue;
      }
      const QJsonObject refused = k.page->NextAnswer();
      EXPECT_EQ(refused.value("id").toInt(), k.id) << k.why;
      EXPECT_EQ(Hr(refused), static_cast<uint32_t>(kCallsWaiting)) << k.why;
    }
    held.End();
    EXPECT_TRUE(dialog.NextAnswer().value("result").isNull());
    for (const Case& k : cases) {
      if (!k.waits) continue;
      const QJsonObject answer = k.page->NextAnswer();
      EXPECT_EQ(answer.value("id").toInt(), k.id) << k.why;
      EXPECT_EQ(answer.value("result").toObject().value("name").toString(), "TessmoorLib") << k.why;
    }
    // Answered, the messages hold nothing: what was refused fits now.
    EXPECT_EQ(b1.Call(QJsonObject{{"id", 4}, {"op", "typelib"}, {"pad", QString(4000, 'y')}}).value("id").toInt(), 4);
    for (WsClient* page : {&dialog, &a1, &a2, &b1, &user}) page->Close();
  });
  EXPECT_EQ(bridge_->pageBytes(), 0);
}

// Sessions are capped per admitting entry (a domain with its subdomains is
// one) and in all, with one place kept for the configured page. When the
// sites' places are all taken, a site that holds fewer gets one: the entry
// holding the most gives up its longest idle session; one with a call
// running is never taken.
TEST_F(BridgeProtocolTest, ASiteFillingTheSessionsDoesNotShutOutTheUsersPage) {
  TrustSites({"a.test", "b.test"});
  HeldDialog held;
  EnumBehaviour& state = held.state;
  BridgeLimits limits;
  limits.maxSessions = 4;
  limits.maxSessionsPerEntry = 3;
  StartEnumBridge(state, limits);
  RunClient([&] {
    WsClient a1(port());
    WsClient a2(port());
    WsClient a3(port());
    WsClient a4(port());
    WsClient b1(port());
    WsClient b2(port());
    WsClient user(port());
    ASSERT_EQ(a1.Open("http://a.test"), 101);
    const double devices = HandleIn(Create(a1, 1, "Tessmoor.VELKDeviceEnum"));
    ASSERT_EQ(a2.Open("http://s2.a.test"), 101);
    ASSERT_EQ(a3.Open("https://s3.a.test"), 101);
    EXPECT_EQ(a3.Call(QJsonObject{{"id", 1}, {"op", "typelib"}}).value("id").toInt(), 1);  // a3 active after a2
    EXPECT_EQ(a4.Open("http://s4.a.test"), 503) << "a new subdomain of an entry at its cap";
    // a1 runs a call in a dialog's loop (until End: no ASSERT before it).
    ASSERT_TRUE(held.Begin(a1, 2, devices));

    EXPECT_EQ(b1.Open("http://b.test"), 101) << "the sites' places taken, yet another site comes in";
    EXPECT_FALSE(a2.ReadText()) << "a's longest idle session made room";
    EXPECT_EQ(a2.closeCode(), kCloseMadeRoom);
    // Now a holds two (one of them busy) and b one: b's second session would
    // leave b holding as many as a, so it is refused.
    EXPECT_EQ(b2.Open("http://b.test"), 503);
    EXPECT_EQ(user.Open(kPage), 101) << "the page's kept place";

    held.End();
    EXPECT_TRUE(a1.NextAnswer().value("result").isNull()) << "the busy session was kept";
    EXPECT_EQ(user.Call(QJsonObject{{"id", 1}, {"op", "typelib"}}).value("id").toInt(), 1);
    EXPECT_EQ(a3.Call(QJsonObject{{"id", 2}, {"op", "typelib"}}).value("id").toInt(), 2);
    EXPECT_EQ(b1.Call(QJsonObject{{"id", 1}, {"op", "typelib"}}).value("id").toInt(), 1);
    for (WsClient* page : {&a1, &a3, &b1, &user}) page->Close();
  });
}

// One trusted entry seen as many origins (iframes of one page on 64
// subdomains, or addresses of one range), or sites spread over several
// entries, with the default caps: the sites never take the configured
// page's session.
TEST_F(BridgeProtocolTest, ManyOriginsOfTrustedSitesLeaveThePageItsSession) {
  ASSERT_EQ(script::RegServerPerUser("/usr/bin/tessmoor"), 0);
  const std::string zoneMap = kZoneMapKey;
  SetDword(VELK_HKEY_CURRENT_USER, zoneMap + "\\Domains\\site.test", "*", 2);
  for (int d = 0; d < 5; ++d) {
    SetDword(VELK_HKEY_CURRENT_USER, zoneMap + "\\Domains\\d" + std::to_string(d) + ".test", "*", 2);
  }
  SetDword(VELK_HKEY_CURRENT_USER, zoneMap + "\\Ranges\\Range100", "*", 2);
  SetString(VELK_HKEY_CURRENT_USER, zoneMap + "\\Ranges\\Range100", ":Range", "10.1.*.*");
  struct Case {
    const char* what;
    std::function<std::string(int)> origin;
    int pages;
    int letIn;
  };
  const std::vector<Case> cases = {
      {"subdomains of one domain", [](int i) { return "http://s" + std::to_string(i) + ".site.test"; }, 64, 16},
      {"addresses of one range", [](int i) { return "http://10.1.0." + std::to_string(i + 1); }, 64, 16},
      // 16 of each would be 80: the sites stop at 63.
      {"five domains", [](int i) { return "https://p" + std::to_string(i) + ".d" + std::to_string(i % 5) + ".test"; },
       80, 63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartBridge(RegisteredClasses(count_));
    RunClient([&] {
      std::vector<std::unique_ptr<WsClient>> sites;  // those let in
      for (int i = 0; i < c.pages; ++i) {
        auto site = std::make_unique<WsClient>(port());
        const int status = site->Open(c.origin(i));
        EXPECT_TRUE(status == 101 || status == 503) << c.origin(i) << ": " << status;
        if (status == 101) sites.push_back(std::move(site));
      }
      EXPECT_EQ(sites.size(), static_cast<size_t>(c.letIn));
      WsClient user(port());
      ASSERT_EQ(user.Open(kPage), 101);
      EXPECT_EQ(user.Call(QJsonObject{{"id", 1}, {"op", "typelib"}}).value("id").toInt(), 1);
      user.Close();
      for (auto& site : sites) site->Close();
    });
    ServeUntil([&] { return bridge_->sessionCount() == 0; });
    bridge_.reset();
  }
}

// Upgrades that all arrive before any is served still meet the session
// caps: the pages let in beyond them are closed as soon as their upgrade
// ends, and those within them are served.
TEST_F(BridgeProtocolTest, UpgradesArrivingTogetherDoNotPassTheSessionCaps) {
  ASSERT_EQ(script::RegServerPerUser("/usr/bin/tessmoor"), 0);
  BridgeLimits limits;
  limits.maxSessions = 2;
  StartBridge(RegisteredClasses(count_), limits);
  std::vector<std::unique_ptr<WsClient>> pages;
  // Sent while the bridge's loop does not run: every request waits at once.
  for (int i = 0; i < 4; ++i) {
    pages.push_back(std::make_unique<WsClient>(port()));
    ASSERT_TRUE(pages.back()->SendOpen(kPage));
  }
  RunClient([&] {
    int served = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
      WsClient& page = *pages[i];
      const int status = page.ReadStatus();
      if (status != 101) {
        EXPECT_EQ(status, 503) << "page " << i;
        continue;
      }
      const QJsonObject answer = page.Call(QJsonObject{{"id", 1}, {"op", "typelib"}});
      if (answer.isEmpty()) {
        EXPECT_EQ(page.closeCode(), kCloseMadeRoom) << "page " << i;
        continue;
      }
      EXPECT_EQ(answer.value("id").toInt(), 1) << "page " << i;
      ++served;
    }
    EXPECT_EQ(served, 2);
    for (auto& page : pages) page->Close();
  });
}

// Listening sockets handed over by a socket unit: loopback TCP listeners
// are served, the user's hand-off socket is taken as such, anything else is
// closed; sockets meant for another process are not taken.
TEST_F(BridgeProtocolTest, SocketsHandedOverAreSortedAndServed) {
  ASSERT_EQ(script::RegServerPerUser("/usr/bin/tessmoor"), 0);
  const auto tcpListener = [](in_addr_t address) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || listen(fd, 8) != 0) return -1;
    return fd;
  };
  const auto unixListener = [this] {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un bound{};
    bound.sun_family = AF_UNIX;
    const std::string path = root_ + "/handoff.sock";
    std::memcpy(bound.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || listen(fd, 8) != 0) return -1;
    return fd;
  };
  // Whatever the test program holds at fds 3 to 6 (its event loop's among
  // them) is kept aside meanwhile, and back before the loop runs.
  constexpr int kFirst = handoff::kFirstListenFd;
  std::vector<int> saved;
  for (int fd = kFirst; fd < kFirst + 4; ++fd) saved.push_back(fcntl(fd, F_GETFD) >= 0 ? dup(fd) : -1);
  const auto handOver = [&](std::vector<int> fds, long pid) {
    for (size_t i = 0; i < fds.size(); ++i) {
      const int target = kFirst + static_cast<int>(i);
      if (fds[i] == target) continue;
      dup2(fds[i], target);
      close(fds[i]);
    }
    setenv("LISTEN_PID", std::to_string(pid).c_str(), 1);
    setenv("LISTEN_FDS", std::to_string(fds.size()).c_str(), 1);
  };
  const auto isOpen = [](int fd) { return fcntl(fd, F_GETFD) >= 0; };

  handOver({tcpListener(INADDR_LOOPBACK)}, getpid() + 1);
  EXPECT_FALSE(TakeActivationSockets().any());  // meant for another process
  EXPECT_EQ(getenv("LISTEN_PID"), nullptr);

  handOver({tcpListener(INADDR_ANY), unixListener(), tcpListener(INADDR_LOOPBACK), socket(AF_INET, SOCK_STREAM, 0)},
           getpid());
  const ActivationSockets sockets = TakeActivationSockets();
  EXPECT_EQ(getenv("LISTEN_FDS"), nullptr);
  EXPECT_FALSE(isOpen(kFirst));  // not on loopback
  EXPECT_EQ(sockets.handOffListener, kFirst + 1);
  EXPECT_EQ(sockets.pageListeners, std::vector<int>{kFirst + 2});
  EXPECT_FALSE(isOpen(kFirst + 3));  // not listening

  // The listener taken, moved out of the way; the test's own descriptors
  // back.
  const int served = sockets.pageListeners.empty() ? -1 : fcntl(sockets.pageListeners.front(), F_DUPFD_CLOEXEC, 100);
  for (size_t i = 0; i < saved.size(); ++i) {
    const int fd = kFirst + static_cast<int>(i);
    if (saved[i] >= 0) {
      dup2(saved[i], fd);
      close(saved[i]);
    } else {
      close(fd);
    }
  }
  ASSERT_GE(served, 0);

  BridgeOptions options;
  options.listenFds = {served};
  options.pageOrigin = ParseWebOrigin(kPage);
  options.create = RegisteredClasses(count_);
  bridge_ = std::make_unique<Bridge>(options);
  std::string error;
  ASSERT_TRUE(bridge_->Start(error)) << error;
  RunClient([&] {
    WsClient page(bridge_->port());
    ASSERT_EQ(page.Open(kPage), 101);
    EXPECT_GE(HandleIn(Create(page, 1, "Tessmoor.VELKVersion")), 1);
    page.Close();
  });
  ServeUntil([&] { return bridge_->sessionCount() == 0; });
  bridge_.reset();
}

}  // namespace
}  // namespace tessmoor::bridge
