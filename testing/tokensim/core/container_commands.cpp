#include "container_commands.h"

#include <variant>

#include "agreement_state.h"
#include "command_args.h"
#include "security.h"
#include "session_keys.h"
#include "storage.h"

namespace tokensim {

namespace {

constexpr std::size_t kRef4 = 4;
constexpr std::size_t kContainerInfo = 11;
// The host reads certificates into 4096 bytes, length field included.
constexpr std::size_t kCertificateMax = 4092;

constexpr std::uint8_t kExchangeFlag = 0;
constexpr std::uint8_t kSigningFlag = 1;

// AppID, then the container name.
struct Named {
  Application* app = nullptr;
  std::string_view name;
};

std::variant<Named, std::uint16_t> namedOf(CardState& card, const Command& cmd) {
  if (cmd.data.size() < kAppIdSize) return sw::wrongLength;
  Named n;
  n.app = applicationOf(card, cmd.data);
  if (n.app == nullptr) return sw::applicationNotFound;
  n.name = textOf(cmd.data.subspan(kAppIdSize));
  return n;
}

// AppID and ContainerID (Ref4) at the start of the data.
struct Referenced {
  Application* app = nullptr;
  ContainerState* container = nullptr;
};

std::variant<Referenced, std::uint16_t> referencedOf(CardState& card,
                                                     std::span<const std::uint8_t> ref4,
                                                     std::uint16_t unknownApp) {
  Referenced r;
  r.app = applicationOf(card, ref4);
  if (r.app == nullptr) return unknownApp;
  r.container = findById(r.app->containers, readU16BE(ref4.subspan(kAppIdSize)));
  if (r.container == nullptr) return sw::containerIdUnknown;
  return r;
}

Answer idAnswer(std::uint16_t id) {
  Answer a;
  ByteWriter(a.data).u16BE(id);
  return a;
}

std::uint8_t typeOf(const ContainerState& c) {
  const auto& key = c.signKey ? c.signKey : c.exchangeKey;
  return key ? static_cast<std::uint8_t>(key->algorithm) : 0;
}

std::uint32_t bitsOf(const std::optional<KeyPair>& key) { return key ? key->bits : 0; }

}  // namespace

// Needs the user PIN. Answers the new ContainerID.
Answer answerCreateContainer(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  auto parsed = namedOf(card, cmd);
  if (const auto* refused = std::get_if<std::uint16_t>(&parsed)) return Answer::status(*refused);
  const auto& [app, name] = std::get<Named>(parsed);
  if (!granted(card.session, app->id, rights::user)) return Answer::status(sw::securityStatus);
  if (!validName(name, kContainerNameMax)) return Answer::status(sw::incorrectP1P2);
  if (findByName(app->containers, name) != nullptr) return Answer::status(sw::containerExists);
  const std::uint16_t id = freeId(app->containers);
  if (id == 0 || !nameListHasRoomFor(app->containers, name) ||
      freeSpace(card.persistent) < kContainerCost) {
    return Answer::status(sw::noRoom);
  }
  ContainerState c;
  c.id = id;
  c.name = std::string(name);
  app->containers.push_back(std::move(c));
  return idAnswer(id);
}

// Opening and closing change nothing on the card: commands name their
// container by ContainerID, which stays valid until the container is deleted.
Answer answerOpenContainer(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  auto parsed = namedOf(card, cmd);
  if (const auto* refused = std::get_if<std::uint16_t>(&parsed)) return Answer::status(*refused);
  const auto& [app, name] = std::get<Named>(parsed);
  const ContainerState* c = findByName(app->containers, name);
  if (c == nullptr) return Answer::status(sw::containerNotFound);
  return idAnswer(c->id);
}

Answer answerCloseContainer(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  if (cmd.data.size() != kRef4) return Answer::status(sw::wrongLength);
  auto parsed = referencedOf(card, cmd.data, sw::applicationNotExists);
  if (const auto* refused = std::get_if<std::uint16_t>(&parsed)) return Answer::status(*refused);
  return {};
}

Answer answerEnumContainer(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  if (cmd.data.size() != kAppIdSize) return Answer::status(sw::wrongLength);
  const Application* app = applicationOf(card, cmd.data);
  if (app == nullptr) return Answer::status(sw::applicationNotFound);
  return Answer{nameListOf(app->containers), sw::ok};
}

// Needs the user PIN; the keys and certificates go with the container.
Answer answerDeleteContainer(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  auto parsed = namedOf(card, cmd);
  if (const auto* refused = std::get_if<std::uint16_t>(&parsed)) return Answer::status(*refused);
  const auto& [app, name] = std::get<Named>(parsed);
  if (!granted(card.session, app->id, rights::user)) return Answer::status(sw::securityStatus);
  const ContainerState* container = findByName(app->containers, name);
  if (container == nullptr) return Answer::status(sw::containerNotFound);
  // A container made later under the same ContainerID must not reach the
  // session keys or the pending agreement of this one.
  dropSessionKeys(card, app->id, container->id);
  dropAgreements(card.session, app->id, container->id);
  eraseByName(app->containers, name);
  return {};
}

// 11 bytes: type (0 no key pair, 1 RSA, 2 SM2), the signing and the
// exchange key's bit length (4 each, big-endian), then 1 or 0 for a signing
// and an exchange certificate.
Answer answerGetContainerInfo(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  auto parsed = namedOf(card, cmd);
  if (const auto* refused = std::get_if<std::uint16_t>(&parsed)) return Answer::status(*refused);
  const auto& [app, name] = std::get<Named>(parsed);
  const ContainerState* c = findByName(app->containers, name);
  if (c == nullptr) return Answer::status(sw::containerNotFound);
  Answer a;
  a.data.reserve(kContainerInfo);
  ByteWriter w(a.data);
  w.u8(typeOf(*c));
  w.u32BE(bitsOf(c->signKey));
  w.u32BE(bitsOf(c->exchangeKey));
  w.u8(c->signCert.empty() ? 0 : 1);
  w.u8(c->exchangeCert.empty() ? 0 : 1);
  return a;
}

// Ref4, flag (1 signing, 0 exchange), length (4, little-endian), the
// certificate. Needs the user PIN; replaces a certificate stored before.
Answer answerImportCertificate(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  ByteReader r(cmd.data);
  const auto ref4 = r.take(kRef4);
  const auto flag = r.u8();
  const auto length = r.u32LE();
  if (!ref4 || !flag || !length) return Answer::status(sw::wrongLength);
  auto parsed = referencedOf(card, *ref4, sw::applicationNotFound);
  if (const auto* refused = std::get_if<std::uint16_t>(&parsed)) return Answer::status(*refused);
  const auto& [app, container] = std::get<Referenced>(parsed);
  if (!granted(card.session, app->id, rights::user)) return Answer::status(sw::securityStatus);
  if (*flag != kSigningFlag && *flag != kExchangeFlag) return Answer::status(sw::incorrectP1P2);
  if (*length != r.remaining() || *length == 0 || *length > kCertificateMax) {
    return Answer::status(sw::wrongLength);
  }
  auto& slot = *flag == kSigningFlag ? container->signCert : container->exchangeCert;
  if (*length > slot.size() && *length - slot.size() > freeSpace(card.persistent)) {
    return Answer::status(sw::noRoom);
  }
  const auto cert = *r.take(*length);
  slot.assign(cert.begin(), cert.end());
  return {};
}

// P1 the flag; the data Ref4. Answers the length (4, little-endian) and the
// certificate; a slot without one answers 6A82.
Answer answerExportCertificate(CardState& card, const Command& cmd) {
  if ((cmd.p1() != kSigningFlag && cmd.p1() != kExchangeFlag) || cmd.p2() != 0) {
    return Answer::status(sw::incorrectP1P2);
  }
  if (cmd.data.size() != kRef4) return Answer::status(sw::wrongLength);
  auto parsed = referencedOf(card, cmd.data, sw::applicationNotFound);
  if (const auto* refused = std::get_if<std::uint16_t>(&parsed)) return Answer::status(*refused);
  const ContainerState& c = *std::get<Referenced>(parsed).container;
  const auto& cert = cmd.p1() == kSigningFlag ? c.signCert : c.exchangeCert;
  if (cert.empty()) return Answer::status(sw::certificateNotFound);
  Answer a;
  ByteWriter w(a.data);
  w.u32LE(static_cast<std::uint32_t>(cert.size()));
  w.bytes(cert);
  return a;
}

}  // namespace tokensim
