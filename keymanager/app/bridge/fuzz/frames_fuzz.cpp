// Frames from a page on a live session of the bridge: each input opens a
// WebSocket session from the configured page over loopback (the bridge on
// its own port, the registered classes behind it, no prompter: a dialog
// answers as cancelled), sends its frames one at a time, and closes. Every
// frame gets exactly one answer carrying its id (null when the frame has
// none), and a closed session leaves no handle and no waiting call behind.
// The input: text frames, one per line (at most 16). "$0" to "$9" in a
// frame stand for the handles the session's answers gave out so far, in
// order, so that frames can call and release the objects they created.
#include "app/bridge/bridge_server.h"
#include "app/script/registration.h"

#include "private_root.h"
#include "serve_loop.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QWebSocket>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace tessmoor;
using bridge_fuzz::ServeUntil;

namespace {

constexpr char kPage[] = "http://velk.test:11113";
constexpr size_t kMaxFrames = 16;

velk::ObjectCount* g_count = nullptr;
bridge::Bridge* g_bridge = nullptr;

void Collect(const QJsonValue& value, std::vector<double>& handles) {
  if (value.isObject()) {
    const QJsonObject object = value.toObject();
    for (const char* name : {"object", "handler"}) {
      if (object.value(name).isDouble()) handles.push_back(object.value(name).toDouble());
    }
    for (const QJsonValue& inner : object) Collect(inner, handles);
  } else if (value.isArray()) {
    for (const QJsonValue& inner : value.toArray()) Collect(inner, handles);
  }
}

// The frame with "$N" put in place of the N-th handle given out (0 when
// there is none yet).
QString WithHandles(std::string frame, const std::vector<double>& handles) {
  std::string out;
  for (size_t i = 0; i < frame.size(); ++i) {
    if (frame[i] == '$' && i + 1 < frame.size() && frame[i + 1] >= '0' && frame[i + 1] <= '9') {
      const size_t n = static_cast<size_t>(frame[i + 1] - '0');
      out += std::to_string(n < handles.size() ? static_cast<uint64_t>(handles[n]) : 0);
      ++i;
    } else {
      out += frame[i];
    }
  }
  return QString::fromUtf8(out.data(), static_cast<qsizetype>(out.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzinput::UsePrivateRoot();
  static QCoreApplication app(*argc, *argv);
  if (script::RegServerPerUser("/usr/bin/tessmoor") != 0) abort();
  static velk::ObjectCount count;
  g_count = &count;
  bridge::BridgeOptions options;
  options.port = 0;
  options.pageOrigin = bridge::ParseWebOrigin(kPage);
  options.create = bridge::RegisteredClasses(count);
  static bridge::Bridge bridge(options);
  std::string error;
  if (!bridge.Start(error)) {
    std::fprintf(stderr, "fuzz: %s\n", error.c_str());
    abort();
  }
  g_bridge = &bridge;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> frames;
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at <= input.size() && frames.size() < kMaxFrames;) {
    const size_t end = std::min(input.find('\n', at), input.size());
    frames.push_back(input.substr(at, end - at));
    at = end + 1;
  }

  QWebSocket page(QString::fromLatin1(kPage));
  std::vector<QJsonObject> answers;
  QObject::connect(&page, &QWebSocket::textMessageReceived, [&answers](const QString& text) {
    const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
    if (!frame.contains("event")) answers.push_back(frame);
  });
  page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(g_bridge->port())));
  ServeUntil([&] { return page.state() == QAbstractSocket::ConnectedState; }, "session");

  std::vector<double> handles;
  for (const std::string& frame : frames) {
    const QString text = WithHandles(frame, handles);
    const size_t before = answers.size();
    page.sendTextMessage(text);
    ServeUntil([&] { return answers.size() > before; }, "answer");
    if (answers.size() != before + 1) abort();
    const QJsonObject& answer = answers.back();
    // The answer names the request it answers.
    const QJsonDocument request = QJsonDocument::fromJson(text.toUtf8());
    const QJsonValue id = request.isObject() ? request.object().value("id") : QJsonValue();
    if (id.isDouble() ? answer.value("id") != id : !answer.value("id").isNull()) abort();
    if (answer.contains("result") == answer.contains("error")) abort();
    Collect(answer.value("result"), handles);
  }

  page.close();
  ServeUntil([] { return g_bridge->sessionCount() == 0; }, "session end");
  if (g_bridge->handleCount() != 0 || g_bridge->queuedCalls() != 0) abort();
  return 0;
}
