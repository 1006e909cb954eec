/*
 * Converts a CardState to the checksummed state-file layout and back, and moves those bytes to and
 * from disk. encodeState writes persistent records, then session records, into one TlvWriter body
 * and frames it with magic, version, length and a SHA-256. decodeState checks that frame in the
 * same order. It then decodes the records through the kCardRules table, with applications, session
 * keys, digest and agreements going to their own decoders, and runs cross-object checks before it
 * returns a card. readWholeFile and writeFileAtomically know nothing of the format.
 */
#include "state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <utility>

#include <openssl/sha.h>

#include "agreement_state.h"
#include "bytes.h"
#include "crypto_records.h"
#include "state_fields.h"
#include "state_objects.h"
#include "tlv.h"

namespace tokensim {

namespace {

constexpr std::string_view kMagic = "TSIMCARD";
// Magic (8), format version (2) and body length (4), so the body always starts at offset 14;
// decodeState relies on this when it slices the file.
constexpr std::size_t kPreamble = 8 + 2 + 4;
constexpr std::size_t kDigest = SHA256_DIGEST_LENGTH;
// Upper bound of 64 MiB, checked by readWholeFile before it allocates a buffer of the file's size.
constexpr std::uintmax_t kMaxFileSize = 64u << 20;

namespace tag {
// Persistent.
constexpr std::uint16_t serial = 0x0001;
constexpr std::uint16_t label = 0x0002;
constexpr std::uint16_t devKey = 0x0003;
constexpr std::uint16_t devAuthMaxTries = 0x0004;
constexpr std::uint16_t devAuthTriesLeft = 0x0005;
constexpr std::uint16_t sm1StandIn = 0x0006;
constexpr std::uint16_t application = 0x0007;  // repeated, nested (state_objects.h)
constexpr std::uint16_t sealData = 0x0010;
constexpr std::uint16_t lastKeyId = 0x0011;
constexpr std::uint16_t fixedKeyTable = 0x0012;
// Session.
constexpr std::uint16_t devAuthenticated = 0x8001;
constexpr std::uint16_t challenge = 0x8002;
constexpr std::uint16_t pendingAnswer = 0x8003;
constexpr std::uint16_t verified = 0x8004;  // repeated: AppID (2), accounts (1)
constexpr std::uint16_t sessionKey = 0x8010;  // repeated, nested (crypto_records.h)
constexpr std::uint16_t digest = 0x8011;      // nested (crypto_records.h)
constexpr std::uint16_t agreement = 0x8020;   // repeated (agreement_state.h)
}  // namespace tag

namespace pendingTag {
constexpr std::uint16_t procedure = 0x0001;
constexpr std::uint16_t header = 0x0002;
constexpr std::uint16_t commandData = 0x0003;
constexpr std::uint16_t data = 0x0004;
constexpr std::uint16_t sw = 0x0005;
}  // namespace pendingTag

// Procedure codes in the file, independent of the enum's values.
constexpr std::uint8_t kHeldFor61 = 1;
constexpr std::uint8_t kHeldFor6C = 2;

using namespace state;

// Rules for the nested held-answer record. Only commandData may be absent, in which case it stays
// empty; encodeState always writes it anyway.
constexpr FieldRule<PendingAnswer> kPendingRules[] = {
    {pendingTag::procedure, "pending procedure", Presence::required,
     [](Bytes v, PendingAnswer& p) {
       std::uint8_t code = 0;
       if (!asU8(v, code)) return false;
       // Any other code byte, including 0, fails the rule, so an unknown procedure is rejected
       // rather than defaulted.
       if (code == kHeldFor61) p.procedure = AnswerProcedure::getResponse;
       else if (code == kHeldFor6C) p.procedure = AnswerProcedure::wrongLength;
       else return false;
       return true;
     }},
    {pendingTag::header, "pending header", Presence::required,
     [](Bytes v, PendingAnswer& p) {
       if (v.size() != p.header.size()) return false;
       std::copy(v.begin(), v.end(), p.header.begin());
       return true;
     }},
    {pendingTag::commandData, "pending command data", Presence::optional,
     [](Bytes v, PendingAnswer& p) { return asBytes(v, p.commandData, 0xFFFF); }},
    {pendingTag::data, "pending data", Presence::required,
     [](Bytes v, PendingAnswer& p) { return asBytes(v, p.data, 0x10000); }},
    {pendingTag::sw, "pending status word", Presence::required,
     [](Bytes v, PendingAnswer& p) {
       if (v.size() != 2) return false;
       p.sw = readU16BE(v);
       return true;
     }},
};

// Decodes into a local PendingAnswer and assigns session.pending only once every rule has passed,
// so a bad held answer never half-fills the card. The inner error text is dropped and the caller
// reports "bad field pending answer".
bool decodePending(Bytes v, CardState& c) {
  const auto records = parseTlv(v);
  if (!records) return false;
  PendingAnswer p;
  std::string ignored;
  if (!decodeFields<PendingAnswer>(*records, kPendingRules, p, ignored)) return false;
  c.session.pending = std::move(p);
  return true;
}

// decodeFields matches records by tag, so the order here and the order in the file need not agree.
// A missing optional record keeps the value CardState starts with.
constexpr FieldRule<CardState> kCardRules[] = {
    {tag::serial, "serial", Presence::required,
     [](Bytes v, CardState& c) { return asText(v, c.persistent.serial, 32); }},
    {tag::label, "label", Presence::required,
     [](Bytes v, CardState& c) { return asText(v, c.persistent.label, kLabelMax); }},
    {tag::devKey, "device key", Presence::required,
     [](Bytes v, CardState& c) {
       if (v.size() != c.persistent.devKey.size()) return false;
       std::copy(v.begin(), v.end(), c.persistent.devKey.begin());
       return true;
     }},
    {tag::devAuthMaxTries, "device authentication tries", Presence::required,
     [](Bytes v, CardState& c) { return asU8(v, c.persistent.devAuthMaxTries); }},
    {tag::devAuthTriesLeft, "device authentication tries left", Presence::required,
     [](Bytes v, CardState& c) { return asU8(v, c.persistent.devAuthTriesLeft); }},
    {tag::sm1StandIn, "SM1 stand-in", Presence::optional,
     [](Bytes v, CardState& c) { return asBool(v, c.persistent.sm1StandIn); }},
    {tag::devAuthenticated, "device authenticated", Presence::optional,
     [](Bytes v, CardState& c) { return asBool(v, c.session.devAuthenticated); }},
    {tag::challenge, "challenge", Presence::optional,
     [](Bytes v, CardState& c) { return asBytes(v, c.session.challenge, kChallengeMax); }},
    {tag::pendingAnswer, "pending answer", Presence::optional, &decodePending},
    {tag::application, "application", Presence::repeated,
     [](Bytes v, CardState& c) {
       Application app;
       if (!decodeApplication(v, app)) return false;
       c.persistent.applications.push_back(std::move(app));
       return true;
     }},
    {tag::verified, "verified PINs", Presence::repeated,
     [](Bytes v, CardState& c) {
       // Three bytes: a big-endian AppID, then one byte of account bits. emplace fails on an AppID
       // already present, so two verified records for the same application make the whole file bad
       // even though the tag is repeated.
       if (v.size() != 3) return false;
       return c.session.verified.emplace(readU16BE(v), v[2]).second;
     }},
    {tag::sealData, "seal data", Presence::optional,
     [](Bytes v, CardState& c) { return asBytes(v, c.persistent.sealData, 0x10000); }},
    {tag::lastKeyId, "last KeyID", Presence::optional,
     [](Bytes v, CardState& c) { return asU16(v, c.persistent.lastKeyId); }},
    {tag::fixedKeyTable, "fixed session-key table", Presence::optional,
     [](Bytes v, CardState& c) { return asBool(v, c.persistent.fixedKeyTable); }},
    {tag::sessionKey, "session key", Presence::repeated,
     [](Bytes v, CardState& c) {
       SessionKey key;
       if (!decodeSessionKey(v, key)) return false;
       c.session.sessionKeys.push_back(std::move(key));
       return true;
     }},
    {tag::digest, "digest", Presence::optional,
     [](Bytes v, CardState& c) {
       DigestState digest;
       if (!decodeDigest(v, digest)) return false;
       c.session.digest = std::move(digest);
       return true;
     }},
    {tag::agreement, "pending agreement", Presence::repeated,
     [](Bytes v, CardState& c) { return decodeAgreement(v, c.session); }},
};

std::array<std::uint8_t, kDigest> digestOf(Bytes bytes) {
  std::array<std::uint8_t, kDigest> d{};
  SHA256(bytes.data(), bytes.size(), d.data());
  return d;
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Required fields and lastKeyId are always written. sealData, fixedKeyTable, challenge, the
// pending answer and the digest are written only when set, and decoding restores their defaults
// when they are absent.
std::vector<std::uint8_t> encodeState(const CardState& c) {
  const auto& p = c.persistent;
  const auto& s = c.session;
  TlvWriter body;
  body.addText(tag::serial, p.serial);
  body.addText(tag::label, p.label);
  body.add(tag::devKey, p.devKey);
  body.addU8(tag::devAuthMaxTries, p.devAuthMaxTries);
  body.addU8(tag::devAuthTriesLeft, p.devAuthTriesLeft);
  body.addU8(tag::sm1StandIn, p.sm1StandIn ? 1 : 0);
  for (const auto& app : p.applications) body.addNested(tag::application, encodeApplication(app));
  if (!p.sealData.empty()) body.add(tag::sealData, p.sealData);
  body.addU16(tag::lastKeyId, p.lastKeyId);
  if (p.fixedKeyTable) body.addU8(tag::fixedKeyTable, 1);
  body.addU8(tag::devAuthenticated, s.devAuthenticated ? 1 : 0);
  if (!s.challenge.empty()) body.add(tag::challenge, s.challenge);
  if (s.pending) {
    const auto& h = *s.pending;
    TlvWriter held;
    // Any procedure other than wrongLength is stored as kHeldFor61.
    held.addU8(pendingTag::procedure,
               h.procedure == AnswerProcedure::wrongLength ? kHeldFor6C : kHeldFor61);
    held.add(pendingTag::header, h.header);
    held.add(pendingTag::commandData, h.commandData);
    held.add(pendingTag::data, h.data);
    held.addU16(pendingTag::sw, h.sw);
    body.addNested(tag::pendingAnswer, held);
  }
  for (const auto& [appId, accounts] : s.verified) {
    std::vector<std::uint8_t> entry;
    ByteWriter w(entry);
    w.u16BE(appId);
    w.u8(accounts);
    body.add(tag::verified, entry);
  }
  for (const auto& key : s.sessionKeys) body.addNested(tag::sessionKey, encodeSessionKey(key));
  if (s.digest) body.addNested(tag::digest, encodeDigest(*s.digest));
  for (const auto& a : s.agreements) body.add(tag::agreement, encodeAgreement(a));

  // The buffer starts with the magic so that digestOf(out), taken after the body is appended,
  // covers the whole preamble as well as the body.
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  out.reserve(kPreamble + body.bytes().size() + kDigest);
  ByteWriter w(out);
  w.u16BE(kStateFormatVersion);
  w.u32BE(static_cast<std::uint32_t>(body.bytes().size()));
  w.bytes(body.bytes());
  w.bytes(digestOf(out));
  return out;
}

// Every failure goes through fail, which sets *error only when a pointer was given and returns
// nullopt. The checks run cheapest first: magic, version, exact length and checksum, then record
// parsing and the semantic checks.
std::optional<CardState> decodeState(Bytes file, std::string* error) {
  std::string reason;
  auto fail = [&](std::string why) -> std::optional<CardState> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };

  ByteReader r(file);
  const auto magic = r.take(kMagic.size());
  if (!magic || !std::equal(magic->begin(), magic->end(), kMagic.begin())) {
    return fail("not a tokensim state file");
  }
  const auto version = r.u16BE();
  const auto bodyLength = r.u32BE();
  // A file that holds the magic but is too short for the version and length fields is reported as
  // truncated.
  if (!version || !bodyLength) return fail("truncated state file");
  if (*version != kStateFormatVersion) {
    return fail("unsupported state file version " + std::to_string(*version));
  }
  // The sum is taken in 64 bits so a length near 2^32 cannot wrap. With bodyLength 0xFFFFFFF0,
  // 32-bit arithmetic would give 0xFFFFFFF0 + 32 = 0x10, and a file with 16 bytes left would pass.
  if (r.remaining() != std::uint64_t{*bodyLength} + kDigest) {
    return fail(r.remaining() < std::uint64_t{*bodyLength} + kDigest ? "truncated state file"
                                                                     : "trailing bytes in state file");
  }
  // These slices stay in bounds because the reader consumed exactly kPreamble bytes and the
  // remaining size was just matched to body plus digest.
  const auto body = file.subspan(kPreamble, *bodyLength);
  const auto stored = file.subspan(kPreamble + *bodyLength);
  // Recomputed over everything before the stored digest, so a single changed byte in the preamble
  // or body gives a mismatch.
  const auto computed = digestOf(file.first(kPreamble + *bodyLength));
  if (!std::equal(computed.begin(), computed.end(), stored.begin())) {
    return fail("state file checksum mismatch");
  }

  const auto records = parseTlv(body);
  if (!records) return fail("malformed record in state file");
  CardState card;
  if (!decodeFields<CardState>(*records, kCardRules, card, reason)) return fail(reason);
  const auto& p = card.persistent;
  // Tries must lie between 1 and 15, with no more left than the maximum: max 3 with 5 left fails,
  // max 3 with 0 left passes.
  if (p.devAuthMaxTries == 0 || p.devAuthMaxTries > 15 || p.devAuthTriesLeft > p.devAuthMaxTries) {
    return fail("bad device authentication counter");
  }
  // These checks come after decoding because they need the whole card; for example, a verified
  // entry must name an application loaded from another record.
  if (auto problem = objectsProblem(card)) return fail(*problem);
  if (auto problem = cryptoProblem(card)) return fail(*problem);
  return card;
}

bool writeFileAtomically(const std::filesystem::path& file, Bytes bytes) {
  // mkstemp replaces the X's in tmpl in place, so tmpl then names the created file. The file sits
  // in the same directory, so the final rename stays within one filesystem.
  std::string tmpl = file.string() + ".XXXXXX";
  FdCloser out{::mkstemp(tmpl.data())};
  if (out.fd < 0) return false;
  const std::filesystem::path tmp = tmpl;
  auto abandon = [&] {
    ::unlink(tmp.c_str());
    return false;
  };
  struct stat existing {};
  // mkstemp creates the file with owner-only read and write permissions. Copying the existing
  // file's permission bits keeps them across the replace; a new file keeps the owner-only mode.
  if (::stat(file.c_str(), &existing) == 0) ::fchmod(out.fd, existing.st_mode & 07777);

  std::size_t done = 0;
  // write may store fewer bytes than asked, so the loop carries on from where it stopped and
  // retries after EINTR.
  while (done < bytes.size()) {
    const ssize_t n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon();
    }
    done += static_cast<std::size_t>(n);
  }
  // Taking the descriptor out of the closer prevents a second close. Checking close's result
  // catches write errors that are reported only at close.
  const int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) return abandon();
  // rename replaces the target in one step, so readers see either the old content or the new. On
  // any failure the temporary file is removed and the original is left as it was.
  if (::rename(tmp.c_str(), file.c_str()) != 0) return abandon();
  return true;
}

std::optional<std::vector<std::uint8_t>> readWholeFile(const std::filesystem::path& file,
                                                       std::string* error) {
  std::error_code ec;
  // The size is taken first so an oversized file is refused before any buffer is allocated.
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) {
    if (error) *error = file.string() + ": " + ec.message();
    return std::nullopt;
  }
  if (size > kMaxFileSize) {
    if (error) *error = file.string() + ": too large for a state file";
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  // If the file has shrunk since file_size, the read comes up short and this fails instead of
  // returning a partly filled buffer.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    if (error) *error = file.string() + ": cannot be read";
    return std::nullopt;
  }
  return bytes;
}

}  // namespace tokensim
