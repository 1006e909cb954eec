/*
 * Checks and converts each site value velk-setup is given, before anything is written. Files are
 * read through ReadSmallFile with a size limit, and certificates are parsed with OpenSSL. A
 * certificate is re-encoded, so that PEM and DER files yield the same DER bytes. Addresses and
 * host names are checked as text, and the trust anchors' path is resolved to an absolute one. Each
 * check returns the value to write, or sets `error` and returns nothing.
 */
#include "site_values.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace velksetup {
namespace {

// Certificates and anchor files are small; anything larger is not one.
constexpr std::size_t kMaxFileSize = 1 << 20;
// The key manager reads the page address into 2048 characters.
constexpr std::size_t kMaxAddress = 2047;
// The longest a DNS name can be in its dotted text form.
constexpr std::size_t kMaxHost = 253;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

// Reads in 8 KiB chunks and gives up once the total passes kMaxFileSize: a file of exactly 1 MiB
// passes, and one byte more fails.
std::optional<std::string> ReadSmallFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string bytes;
  char buffer[8192];
  // read() fails on the last, partial chunk, but gcount() still holds its bytes, so that chunk is
  // kept too; bad() below then tells a read error from a plain end of file.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxFileSize) {
      error = path + ": larger than a certificate file can be";
      return std::nullopt;
    }
  }
  if (in.bad()) {
    error = path + ": cannot be read";
    return std::nullopt;
  }
  return bytes;
}

// The DER of one certificate: the whole text as DER, else its first PEM
// certificate.
std::optional<std::vector<std::uint8_t>> CertificateDer(const std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  Certificate cert(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
  // DER is taken only when it fills the whole input; otherwise, for example with trailing bytes,
  // the text is tried as PEM. The error queue left by the failed attempts is cleared below.
  if (!cert || p != reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()) {
    Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    cert.reset(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  }
  ERR_clear_error();
  if (!cert) return std::nullopt;
  // The first call measures and the second fills; i2d advances the pointer it is given, hence the
  // copy `out`.
  const int length = i2d_X509(cert.get(), nullptr);
  if (length <= 0) return std::nullopt;
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  i2d_X509(cert.get(), &out);
  return der;
}

bool HasControlOrBlank(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Space, every byte below it and DEL count; bytes of 0x80 and above pass.
    if (u <= 0x20 || u == 0x7F) return true;
  }
  return false;
}

bool IsHostCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }

}  // namespace

std::optional<std::vector<std::uint8_t>> ReadCertificate(const std::string& path, std::string& error) {
  const std::optional<std::string> bytes = ReadSmallFile(path, error);
  if (!bytes) return std::nullopt;
  auto der = CertificateDer(*bytes);
  if (!der) error = path + ": holds no X.509 certificate (PEM or DER)";
  return der;
}

std::optional<std::string> CheckPageAddress(std::string_view text, std::string& error) {
  const std::size_t schemeEnd = text.find("://");
  // Without "://" the scheme is empty and fails, so "ca.example/enroll" is refused; the comparison
  // ignores case, but the address is written unchanged.
  std::string scheme(text.substr(0, schemeEnd == std::string_view::npos ? 0 : schemeEnd));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") {
    error = "\"" + std::string(text) + "\" is not an http or https address";
    return std::nullopt;
  }
  if (text.size() > kMaxAddress) {
    error = "longer than " + std::to_string(kMaxAddress) + " characters";
    return std::nullopt;
  }
  if (HasControlOrBlank(text)) {
    error = "\"" + std::string(text) + "\" holds a blank or a control character";
    return std::nullopt;
  }
  const std::string_view rest = text.substr(schemeEnd + 3);
  const std::size_t hostEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, hostEnd);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') {
    error = "\"" + std::string(text) + "\" names no host";
    return std::nullopt;
  }
  return std::string(text);
}

std::optional<std::string> CheckHostName(std::string_view text, std::string& error) {
  bool ok = !text.empty() && text.size() <= kMaxHost;
  // Bracketed form: "[]" is too short, and only hex digits, ':' and '.' may stand inside the
  // brackets.
  if (ok && text.front() == '[') {
    ok = text.size() > 2 && text.back() == ']';
    for (std::size_t i = 1; ok && i + 1 < text.size(); ++i) {
      ok = std::isxdigit(static_cast<unsigned char>(text[i])) || text[i] == ':' || text[i] == '.';
    }
  } else {
    for (std::size_t i = 0; ok && i < text.size(); ++i) ok = IsHostCharacter(text[i]);
    // A name may not start with '.' or '-' or hold an empty label such as "a..b"; a trailing dot
    // passes.
    ok = ok && text.front() != '.' && text.front() != '-' && text.find("..") == std::string_view::npos;
  }
  if (!ok) {
    error = "\"" + std::string(text) +
            "\" is not a host name or address (letters, digits, '-' and '.', or [IPv6]; no port or path)";
    return std::nullopt;
  }
  return std::string(text);
}

std::optional<std::string> CheckTrustAnchors(const std::string& path, std::string& error) {
  char resolved[PATH_MAX];
  // realpath makes a relative path absolute and follows links; the resolved path is what is
  // checked, read and returned.
  if (realpath(path.c_str(), resolved) == nullptr) {
    error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + ": not a file";
    return std::nullopt;
  }
  // Only the read bit for others is looked at; the file's owner and group do not count.
  if ((st.st_mode & S_IROTH) == 0) {
    error = path + ": not readable by every user, and each user's key manager reads it";
    return std::nullopt;
  }
  const std::optional<std::string> bytes = ReadSmallFile(resolved, error);
  if (!bytes) return std::nullopt;
  Bio bio(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())));
  // Only the first PEM certificate is parsed; those after it are not checked here.
  Certificate first(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!first) {
    error = path + ": holds no PEM certificate";
    return std::nullopt;
  }
  return std::string(resolved);
}

}  // namespace velksetup
