/*
 * Creates, lists, deletes and opens applications in the persistent card state. Creation reads the
 * 80-byte host record at fixed offsets and turns each PIN text into a key through pinKeyOf. It
 * refuses a bad name, PIN or try count before it checks for a duplicate name, a free ID and room.
 * Deletion clears the session's verified state, session keys and pending agreements for the AppID
 * before it removes the application.
 */
#include "application_commands.h"

#include "agreement_state.h"
#include "command_args.h"
#include "pin_crypto.h"
#include "session_keys.h"
#include "storage.h"

namespace tokensim {

namespace {

// The application record the host sends (multi-byte values little-endian).
namespace record {
// Name at 0 to 31, admin PIN 32 to 47, admin tries 48 to 51, user PIN 52 to 67, user tries 68 to
// 71, create-file rights 72 to 75; bytes 76 to 79 are not read.
constexpr std::size_t size = 80;
constexpr std::size_t name = 0;
constexpr std::size_t adminPin = 32;
constexpr std::size_t adminTries = 48;
constexpr std::size_t userPin = 52;
constexpr std::size_t userTries = 68;
constexpr std::size_t createFileRights = 72;
constexpr std::size_t pinField = 16;
}  // namespace record

constexpr std::size_t kOpenAnswer = 10;

std::optional<PinState> pinFromRecord(std::span<const std::uint8_t> rec, std::size_t textAt,
                                      std::size_t triesAt) {
  const std::string text = nameUpToNul(rec.subspan(textAt, record::pinField));
  const std::uint32_t tries = readU32LE(rec.subspan(triesAt, 4));
  // A PIN field that starts with NUL, a try count of 0, or a count above kPinTriesMax refuses the
  // PIN.
  if (text.empty() || tries == 0 || tries > kPinTriesMax) return std::nullopt;
  // The key is derived from the text bytes up to the first NUL; a nullopt from pinKeyOf refuses
  // the PIN.
  const auto key = pinKeyOf({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!key) return std::nullopt;
  PinState pin;
  pin.key = *key;
  pin.maxTries = static_cast<std::uint8_t>(tries);
  pin.triesLeft = pin.maxTries;
  // A new PIN starts with every try left and is marked as the default.
  pin.isDefault = true;
  return pin;
}

}  // namespace

// Needs device authentication. The two PINs arrive as text in the record;
// only their keys are kept.
Answer answerCreateApplication(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  if (cmd.data.size() != record::size) return Answer::status(sw::wrongLength);
  // P1 P2 and the length are checked before authentication, so a malformed command is refused on
  // its format even without device authentication.
  if (!card.session.devAuthenticated) return Answer::status(sw::securityStatus);

  const auto rec = cmd.data;
  const std::string name = nameUpToNul(rec.subspan(record::name, kAppNameMax));
  auto admin = pinFromRecord(rec, record::adminPin, record::adminTries);
  auto user = pinFromRecord(rec, record::userPin, record::userTries);
  // A bad name and a bad PIN both answer incorrectP1P2, not a data error.
  if (!validName(name, kAppNameMax) || !admin || !user) return Answer::status(sw::incorrectP1P2);

  auto& apps = card.persistent.applications;
  if (findByName(apps, name) != nullptr) return Answer::status(sw::applicationExists);
  // An ID of 0 means no free ID, and it is answered like a full card.
  const std::uint16_t id = freeId(apps);
  if (id == 0 || !nameListHasRoomFor(apps, name) ||
      freeSpace(card.persistent) < kApplicationCost) {
    return Answer::status(sw::noRoom);
  }
  Application app;
  app.id = id;
  app.name = name;
  app.admin = *admin;
  app.user = *user;
  app.createFileRights = readU32LE(rec.subspan(record::createFileRights, 4));
  apps.push_back(std::move(app));
  return {};
}

Answer answerEnumApplication(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  return Answer{nameListOf(card.persistent.applications), sw::ok};
}

// Needs device authentication; takes the application's files, containers,
// keys and security state with it.
Answer answerDeleteApplication(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  if (!card.session.devAuthenticated) return Answer::status(sw::securityStatus);
  auto& apps = card.persistent.applications;
  const Application* app = findByName(apps, textOf(cmd.data));
  if (app == nullptr) return Answer::status(sw::applicationNotExists);
  // The session state is cleared through app->id before eraseByName, because the pointer into apps
  // is not used after the erase.
  card.session.verified.erase(app->id);
  dropSessionKeys(card, app->id);
  dropAgreements(card.session, app->id);
  eraseByName(apps, textOf(cmd.data));
  return {};
}

// 10 bytes: the create-file rights (4, little-endian), four zero bytes, the
// AppID. Opening changes nothing on the card: every command names its
// application by AppID.
Answer answerOpenApplication(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  const std::string_view name = textOf(cmd.data);
  if (!validName(name, kAppNameMax)) return Answer::status(sw::applicationNameInvalid);
  const Application* app = findByName(card.persistent.applications, name);
  if (app == nullptr) return Answer::status(sw::applicationNotExists);
  Answer a;
  a.data.reserve(kOpenAnswer);
  ByteWriter w(a.data);
  // Rights little-endian, four zeros, then the AppID big-endian: rights 0x000000FF and ID 2 give
  // FF 00 00 00 00 00 00 00 00 02.
  w.u32LE(app->createFileRights);
  w.zeros(4);
  w.u16BE(app->id);
  return a;
}

}  // namespace tokensim
