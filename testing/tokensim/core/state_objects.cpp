/*
 * Encodes an application and everything it owns as nested tag-length-value records, decodes them
 * back through one rule table per level, and checks the loaded objects for consistency. Each
 * encoder writes the tags its rule table reads: an application holds PIN, file and container
 * records, and a container holds key records. decodeNested discards the inner error text, so a
 * fault deep inside an application surfaces as "bad field application" at the top level.
 * objectsProblem runs after the whole card is decoded and checks identifiers, names, counters,
 * sizes, total space and the verified-PIN state against the applications.
 */
#include "state_objects.h"

#include <set>
#include <utility>

#include "card_objects.h"
#include "key_slots.h"
#include "state_fields.h"
#include "storage.h"

namespace tokensim {

namespace {

using namespace state;

constexpr std::size_t kCertificateMax = 4092;
constexpr std::size_t kPrivateKeyMax = 4096;

namespace appTag {
constexpr std::uint16_t id = 0x0001;
constexpr std::uint16_t name = 0x0002;
constexpr std::uint16_t adminPin = 0x0003;
constexpr std::uint16_t userPin = 0x0004;
constexpr std::uint16_t createFileRights = 0x0005;
constexpr std::uint16_t file = 0x0006;
constexpr std::uint16_t container = 0x0007;
}  // namespace appTag

namespace pinTag {
constexpr std::uint16_t key = 0x0001;
constexpr std::uint16_t maxTries = 0x0002;
constexpr std::uint16_t triesLeft = 0x0003;
constexpr std::uint16_t isDefault = 0x0004;
}  // namespace pinTag

namespace fileTag {
constexpr std::uint16_t name = 0x0001;
constexpr std::uint16_t createdSize = 0x0002;
constexpr std::uint16_t readRights = 0x0003;
constexpr std::uint16_t writeRights = 0x0004;
constexpr std::uint16_t content = 0x0005;
}  // namespace fileTag

namespace containerTag {
constexpr std::uint16_t id = 0x0001;
constexpr std::uint16_t name = 0x0002;
constexpr std::uint16_t signKey = 0x0003;
constexpr std::uint16_t exchangeKey = 0x0004;
constexpr std::uint16_t signCert = 0x0005;
constexpr std::uint16_t exchangeCert = 0x0006;
}  // namespace containerTag

namespace keyTag {
constexpr std::uint16_t algorithm = 0x0001;
constexpr std::uint16_t bits = 0x0002;
constexpr std::uint16_t privateKey = 0x0003;
}  // namespace keyTag

// Writes all four PIN fields unconditionally, matching kPinRules, where each is required.
void encodePin(TlvWriter& w, const PinState& pin) {
  w.add(pinTag::key, pin.key);
  w.addU8(pinTag::maxTries, pin.maxTries);
  w.addU8(pinTag::triesLeft, pin.triesLeft);
  w.addU8(pinTag::isDefault, pin.isDefault ? 1 : 0);
}

void encodeFile(TlvWriter& w, const FileState& f) {
  w.addText(fileTag::name, f.name);
  w.addU32(fileTag::createdSize, f.createdSize);
  w.addU32(fileTag::readRights, f.readRights);
  w.addU32(fileTag::writeRights, f.writeRights);
  w.add(fileTag::content, f.content);
}

void encodeKey(TlvWriter& w, const KeyPair& k) {
  w.addU8(keyTag::algorithm, static_cast<std::uint8_t>(k.algorithm));
  w.addU32(keyTag::bits, k.bits);
  w.add(keyTag::privateKey, k.privateKey);
}

void encodeContainer(TlvWriter& w, const ContainerState& c) {
  w.addU16(containerTag::id, c.id);
  w.addText(containerTag::name, c.name);
  // A key record is written only when the optional holds a pair. On reading, an absent record
  // leaves the optional empty.
  if (c.signKey) w.addNestedWith(containerTag::signKey, [&](TlvWriter& v) { encodeKey(v, *c.signKey); });
  if (c.exchangeKey) {
    w.addNestedWith(containerTag::exchangeKey, [&](TlvWriter& v) { encodeKey(v, *c.exchangeKey); });
  }
  // An empty certificate is not written, and a missing certificate record decodes as empty, so
  // empty and absent come back the same.
  if (!c.signCert.empty()) w.add(containerTag::signCert, c.signCert);
  if (!c.exchangeCert.empty()) w.add(containerTag::exchangeCert, c.exchangeCert);
}

constexpr FieldRule<PinState> kPinRules[] = {
    {pinTag::key, "PIN key", Presence::required,
     [](Bytes v, PinState& p) { return asArray(v, p.key); }},
    {pinTag::maxTries, "PIN tries", Presence::required,
     [](Bytes v, PinState& p) { return asU8(v, p.maxTries); }},
    {pinTag::triesLeft, "PIN tries left", Presence::required,
     [](Bytes v, PinState& p) { return asU8(v, p.triesLeft); }},
    {pinTag::isDefault, "default PIN", Presence::required,
     [](Bytes v, PinState& p) { return asBool(v, p.isDefault); }},
};

constexpr FieldRule<FileState> kFileRules[] = {
    {fileTag::name, "file name", Presence::required,
     [](Bytes v, FileState& f) { return asText(v, f.name, kFileNameMax); }},
    {fileTag::createdSize, "file size", Presence::required,
     [](Bytes v, FileState& f) { return asU32(v, f.createdSize); }},
    {fileTag::readRights, "read rights", Presence::required,
     [](Bytes v, FileState& f) { return asU32(v, f.readRights); }},
    {fileTag::writeRights, "write rights", Presence::required,
     [](Bytes v, FileState& f) { return asU32(v, f.writeRights); }},
    {fileTag::content, "file content", Presence::required,
     [](Bytes v, FileState& f) { return asBytes(v, f.content, kFileSizeMax); }},
};

// Rules for one key pair, used for both the signing key and the exchange key.
constexpr FieldRule<KeyPair> kKeyRules[] = {
    {keyTag::algorithm, "key algorithm", Presence::required,
     [](Bytes v, KeyPair& k) {
       std::uint8_t a = 0;
       if (!asU8(v, a)) return false;
       // Only the byte values of rsa and sm2 are accepted, so the cast below never yields a value
       // outside those two enumerators.
       if (a != static_cast<std::uint8_t>(KeyAlgorithm::rsa) &&
           a != static_cast<std::uint8_t>(KeyAlgorithm::sm2)) {
         return false;
       }
       k.algorithm = static_cast<KeyAlgorithm>(a);
       return true;
     }},
    {keyTag::bits, "key bits", Presence::required,
     [](Bytes v, KeyPair& k) { return asU32(v, k.bits); }},
    {keyTag::privateKey, "private key", Presence::required,
     [](Bytes v, KeyPair& k) { return asBytes(v, k.privateKey, kPrivateKeyMax); }},
};

// Decodes into a local pair and assigns the optional only on success, so a bad key record never
// leaves a partial key behind.
bool decodeKey(Bytes v, std::optional<KeyPair>& out) {
  KeyPair k;
  if (!decodeNested<KeyPair>(v, kKeyRules, k)) return false;
  out = std::move(k);
  return true;
}

constexpr FieldRule<ContainerState> kContainerRules[] = {
    {containerTag::id, "container id", Presence::required,
     [](Bytes v, ContainerState& c) { return asU16(v, c.id); }},
    {containerTag::name, "container name", Presence::required,
     [](Bytes v, ContainerState& c) { return asText(v, c.name, kContainerNameMax); }},
    {containerTag::signKey, "signing key", Presence::optional,
     [](Bytes v, ContainerState& c) { return decodeKey(v, c.signKey); }},
    {containerTag::exchangeKey, "exchange key", Presence::optional,
     [](Bytes v, ContainerState& c) { return decodeKey(v, c.exchangeKey); }},
    {containerTag::signCert, "signing certificate", Presence::optional,
     [](Bytes v, ContainerState& c) { return asBytes(v, c.signCert, kCertificateMax); }},
    {containerTag::exchangeCert, "exchange certificate", Presence::optional,
     [](Bytes v, ContainerState& c) { return asBytes(v, c.exchangeCert, kCertificateMax); }},
};

// decodeFields matches by tag, so records in the file need not follow the order encodeApplication
// writes them in.
constexpr FieldRule<Application> kApplicationRules[] = {
    {appTag::id, "application id", Presence::required,
     [](Bytes v, Application& a) { return asU16(v, a.id); }},
    {appTag::name, "application name", Presence::required,
     [](Bytes v, Application& a) { return asText(v, a.name, kAppNameMax); }},
    {appTag::adminPin, "administrator PIN", Presence::required,
     [](Bytes v, Application& a) { return decodeNested<PinState>(v, kPinRules, a.admin); }},
    {appTag::userPin, "user PIN", Presence::required,
     [](Bytes v, Application& a) { return decodeNested<PinState>(v, kPinRules, a.user); }},
    {appTag::createFileRights, "file creation rights", Presence::required,
     [](Bytes v, Application& a) { return asU32(v, a.createFileRights); }},
    {appTag::file, "file", Presence::repeated,
     [](Bytes v, Application& a) {
       FileState f;
       if (!decodeNested<FileState>(v, kFileRules, f)) return false;
       a.files.push_back(std::move(f));
       return true;
     }},
    {appTag::container, "container", Presence::repeated,
     [](Bytes v, Application& a) {
       ContainerState c;
       if (!decodeNested<ContainerState>(v, kContainerRules, c)) return false;
       a.containers.push_back(std::move(c));
       return true;
     }},
};

// A PIN needs between 1 and kPinTriesMax tries, with no more left than the maximum: maxTries 0
// fails, as does 4 left of 3.
bool pinOk(const PinState& p) {
  return p.maxTries >= 1 && p.maxTries <= kPinTriesMax && p.triesLeft <= p.maxTries;
}

// Unique non-zero identifiers and unique valid names.
template <typename T>
bool itemsOk(const std::vector<T>& items, std::size_t nameMax) {
  std::set<std::string> names;
  std::set<std::uint16_t> ids;
  for (const auto& i : items) {
    if (!validName(i.name, nameMax) || !names.insert(i.name).second) return false;
    // The id check is compiled only for element types that have an id member; the name check
    // applies to every type.
    if constexpr (requires(const T& t) { t.id; }) {
      // Zero is refused as an identifier, as is any repeat within the same list.
      if (i.id == 0 || !ids.insert(i.id).second) return false;
    }
  }
  return true;
}

std::optional<std::string> applicationProblem(const Application& app) {
  if (!pinOk(app.admin) || !pinOk(app.user)) return "bad PIN counter in " + app.name;
  for (const auto& f : app.files) {
    // Size is checked against the limit before the content, and the content must be exactly the
    // created size: a file created with 100 bytes that holds 99 fails.
    if (f.createdSize > kFileSizeMax) return "file too large in " + app.name;
    if (f.content.size() != f.createdSize) return "file content not of the file's size in " + app.name;
  }
  if (!itemsOk(app.files, kFileNameMax)) return "bad file names in " + app.name;
  if (!itemsOk(app.containers, kContainerNameMax)) return "bad containers in " + app.name;
  for (const auto& c : app.containers) {
    // The message names the first container whose keys containerKeysSound rejects.
    if (!containerKeysSound(c)) return "unusable key in container " + c.name;
  }
  return std::nullopt;
}

}  // namespace

void encodeApplication(TlvWriter& w, const Application& app) {
  w.addU16(appTag::id, app.id);
  w.addText(appTag::name, app.name);
  w.addNestedWith(appTag::adminPin, [&](TlvWriter& v) { encodePin(v, app.admin); });
  w.addNestedWith(appTag::userPin, [&](TlvWriter& v) { encodePin(v, app.user); });
  w.addU32(appTag::createFileRights, app.createFileRights);
  for (const auto& f : app.files) w.addNestedWith(appTag::file, [&](TlvWriter& v) { encodeFile(v, f); });
  for (const auto& c : app.containers) {
    w.addNestedWith(appTag::container, [&](TlvWriter& v) { encodeContainer(v, c); });
  }
}

// Errors inside are reduced to false; the caller supplies the field name for the message.
bool decodeApplication(std::span<const std::uint8_t> value, Application& app) {
  return decodeNested<Application>(value, kApplicationRules, app);
}

std::optional<std::string> objectsProblem(const CardState& card) {
  const auto& apps = card.persistent.applications;
  // Applications must have unique non-zero ids and unique valid names before each one is checked
  // on its own.
  if (!itemsOk(apps, kAppNameMax)) return "bad application identifiers or names";
  // Summed in 64 bits over all applications, and compared with kStorageTotal only after every
  // application has passed its own checks.
  std::uint64_t used = 0;
  for (const auto& app : apps) {
    if (auto problem = applicationProblem(app)) return problem;
    used += applicationSpace(app);
  }
  if (used > kStorageTotal) return "more stored than the card holds";
  for (const auto& [appId, accounts] : card.session.verified) {
    // Each verified entry needs at least one account bit, no bit outside admin and user, and an
    // application with that id: accounts 0, or an AppID that no application has, makes the
    // security state bad.
    if (accounts == 0 || (accounts & ~(rights::admin | rights::user)) != 0 ||
        findById(apps, appId) == nullptr) {
      return "bad security state";
    }
  }
  return std::nullopt;
}

}  // namespace tokensim
