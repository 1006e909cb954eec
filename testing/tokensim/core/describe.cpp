/*
 * Builds a multi-line, human-readable text of a CardState. The text covers the persistent
 * settings, then each application with its PINs, files and containers, then the session: device
 * authentication, the held answer, verified PINs, session keys and digest, and waiting key
 * agreements. Small helpers format each part. Every name taken from the card goes through
 * printable, so control or non-ASCII bytes cannot garble the output.
 */
#include "describe.h"

#include <cstdio>
#include <sstream>
#include <string_view>

#include "storage.h"

namespace tokensim {

namespace {

// Keeps printable ASCII and writes any other byte as \xHH; a newline byte becomes \x0A.
std::string printable(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7F) {
      out += ch;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string hex(std::uint32_t value, int digits) {
  char text[16];
  // Zero-padded uppercase hex of the given width; hex(0x1A, 4) gives 001A. Sixteen chars hold the
  // widest use, eight digits.
  std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
  return text;
}

std::string_view procedureName(AnswerProcedure p) {
  switch (p) {
    case AnswerProcedure::getResponse:
      return "61xx, waiting for GET RESPONSE";
    case AnswerProcedure::wrongLength:
      return "6Cxx, waiting for the resend";
    case AnswerProcedure::direct:
      break;
  }
  // Reached for direct and for any value outside the listed cases.
  return "direct";
}

// The tries are printed as numbers, and zero tries left is marked blocked.
std::string pinLine(std::string_view who, const PinState& pin) {
  std::ostringstream out;
  out << who << " PIN: " << int{pin.triesLeft} << " of " << int{pin.maxTries} << " tries left"
      << (pin.triesLeft == 0 ? " (blocked)" : "") << (pin.isDefault ? ", default" : "");
  return out.str();
}

std::string keyText(const std::optional<KeyPair>& key) {
  if (!key) return "none";
  return std::string(key->algorithm == KeyAlgorithm::rsa ? "RSA " : "SM2 ") +
         std::to_string(key->bits) + " bits";
}

std::string certText(const std::vector<std::uint8_t>& cert) {
  return cert.empty() ? "none" : std::to_string(cert.size()) + " bytes";
}

void describeApplication(std::ostringstream& out, const Application& app) {
  out << "application " << printable(app.name) << " (AppID " << hex(app.id, 4)
      << "): file creation rights 0x" << hex(app.createFileRights, 2) << '\n'
      << "  " << pinLine("administrator", app.admin) << '\n'
      << "  " << pinLine("user", app.user) << '\n';
  for (const auto& f : app.files) {
    out << "  file " << printable(f.name) << ": " << f.createdSize << " bytes, read rights 0x"
        << hex(f.readRights, 2) << ", write rights 0x" << hex(f.writeRights, 2) << '\n';
  }
  for (const auto& c : app.containers) {
    out << "  container " << printable(c.name) << " (ContainerID " << hex(c.id, 4)
        << "): signing key " << keyText(c.signKey) << ", exchange key " << keyText(c.exchangeKey)
        << "; signing certificate " << certText(c.signCert) << ", exchange certificate "
        << certText(c.exchangeCert) << '\n';
  }
}

std::string verifiedText(const CardState& card) {
  std::string out;
  // For each verified AppID, the name falls back to the hex AppID when no application has that id;
  // the result looks like "001A administrator, 001A user".
  for (const auto& [appId, accounts] : card.session.verified) {
    std::string name = hex(appId, 4);
    for (const auto& app : card.persistent.applications) {
      if (app.id == appId) name = printable(app.name);
    }
    if (accounts & rights::admin) out += (out.empty() ? "" : ", ") + name + " administrator";
    if (accounts & rights::user) out += (out.empty() ? "" : ", ") + name + " user";
  }
  return out.empty() ? "none" : out;
}

// Key and operation sizes only, never key bytes or data.
std::string cryptoText(const CardState& card) {
  const auto& p = card.persistent;
  const auto& s = card.session;
  std::ostringstream out;
  out << "seal data: " << (p.sealData.empty() ? "never written" : "written") << ", last KeyID "
      << hex(p.lastKeyId, 4) << '\n';
  for (const auto& k : s.sessionKeys) {
    out << "session key " << hex(k.appId, 4) << ' ' << hex(k.containerId, 4) << ' ' << hex(k.keyId, 4)
        << ": " << k.key.size() << " bytes, algorithm "
        << (k.algId == 0 ? std::string("given at init") : "0x" + hex(k.algId, 8));
    if (k.cipher) {
      // Any direction other than encrypt prints as decrypting, since the cipher slot holds only
      // the two.
      out << ", " << (k.cipher->direction == BlockDirection::encrypt ? "encrypting" : "decrypting")
          << " with 0x" << hex(k.cipher->algId, 8);
    }
    if (k.mac) out << ", MAC running";
    out << '\n';
  }
  if (s.digest) {
    // Indexed by the card's digest code; code 0 prints an empty name, and codes 4 and up print ?.
    static constexpr std::string_view kNames[] = {"", "SM3", "SHA-1", "SHA-256"};
    out << "digest: " << (s.digest->algorithm < 4 ? kNames[s.digest->algorithm] : "?") << ", "
        << s.digest->length << " bytes in\n";
  }
  return out.str();
}

}  // namespace

// Reads the state only, so it can describe a card at any point between commands.
std::string describeCard(const CardState& card) {
  const auto& p = card.persistent;
  const auto& s = card.session;
  std::ostringstream out;
  out << "serial number: " << printable(p.serial) << '\n'
      << "label: " << printable(p.label) << '\n'
      << "device authentication: SM4, " << int{p.devAuthTriesLeft} << " of "
      << int{p.devAuthMaxTries} << " tries left" << (p.devAuthTriesLeft == 0 ? " (blocked)" : "")
      << '\n'
      << "SM1: " << (p.sm1StandIn ? "SM1 stand-in (SM4)" : "refused") << '\n'
      << "session-key table: " << (p.fixedKeyTable ? "fixed" : "replaces its oldest key") << '\n'
      << "space: " << freeSpace(p) << " of " << kStorageTotal << " bytes free\n";
  for (const auto& app : p.applications) describeApplication(out, app);
  out << "session: device " << (s.devAuthenticated ? "authenticated" : "not authenticated")
      << ", challenge " << (s.challenge.empty() ? "none" : std::to_string(s.challenge.size()) + " bytes")
      << ", held answer ";
  // The held answer is shown by size and by the procedure the terminal is expected to follow.
  if (s.pending) {
    out << s.pending->data.size() << " bytes (" << procedureName(s.pending->procedure) << ")";
  } else {
    out << "none";
  }
  out << ", verified PINs: " << verifiedText(card) << '\n';
  out << cryptoText(card);
  // This line appears only when some agreement is still waiting.
  if (!s.agreements.empty()) out << "key agreements waiting for their key: " << s.agreements.size() << '\n';
  return out.str();
}

}  // namespace tokensim
