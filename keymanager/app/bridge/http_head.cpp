// Reading an HTTP request head.
#include "app/bridge/http_head.h"

#include <algorithm>
#include <cctype>

namespace tessmoor::bridge {

namespace {

// Compares bytes with tolower on unsigned char after an equal-length check, so "HOST" matches
// "host" but "Host " does not.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips only spaces and tabs at both ends; a value of blanks alone becomes empty.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// A second field of the same name returns nothing at once. For example, "Host: a" followed by
// "host: b" reads as no Host at all, which is how a repeated Host or Origin is refused.
std::optional<std::string_view> HttpHead::Field(std::string_view name) const {
  std::optional<std::string_view> found;
  for (const auto& [key, value] : fields) {
    if (!SameName(key, name)) continue;
    if (found) return std::nullopt;
    found = value;
  }
  return found;
}

size_t HttpHead::Count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(fields.begin(), fields.end(), [&](const auto& field) { return SameName(field.first, name); }));
}

bool HttpHead::IsUpgrade() const {
  const std::optional<std::string_view> upgrade = Field("Upgrade");
  // The trimmed value must be exactly "websocket" in any case; "websocket, h2c" or a repeated
  // Upgrade field gives false.
  return upgrade && SameName(Trim(*upgrade), "websocket");
}

size_t RequestHeadLength(std::string_view text) {
  const size_t end = text.find("\r\n\r\n");
  // The four terminator bytes are included. For "GET / HTTP/1.1\r\n\r\n", the terminator is found
  // at 14, giving a length of 18.
  return end == std::string_view::npos ? 0 : end + 4;
}

std::optional<HttpHead> ParseRequestHead(std::string_view head) {
  HttpHead result;
  size_t lineEnd = head.find("\r\n");
  if (lineEnd == std::string_view::npos) return std::nullopt;
  const std::string_view requestLine = head.substr(0, lineEnd);
  const size_t firstSpace = requestLine.find(' ');
  const size_t lastSpace = requestLine.rfind(' ');
  // At least two spaces are needed. The method runs up to the first space, the version follows the
  // last, and the target is everything between them.
  if (firstSpace == std::string_view::npos || lastSpace == firstSpace) return std::nullopt;
  if (requestLine.substr(lastSpace + 1).substr(0, 5) != "HTTP/") return std::nullopt;
  result.method = std::string(requestLine.substr(0, firstSpace));
  std::string_view target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target.front() != '/') return std::nullopt;
  result.target = std::string(target);
  size_t start = lineEnd + 2;
  while (start < head.size()) {
    lineEnd = head.find("\r\n", start);
    // Every field line must end with CRLF; the first empty line ends the fields, and anything
    // after it is ignored.
    if (lineEnd == std::string_view::npos) return std::nullopt;
    const std::string_view line = head.substr(start, lineEnd - start);
    start = lineEnd + 2;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    // A field name must be non-empty and hold no space or tab; the value is stored trimmed.
    if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    result.fields.emplace_back(std::string(name), std::string(Trim(line.substr(colon + 1))));
  }
  return result;
}

}  // namespace tessmoor::bridge
