/* The head of an HTTP request as the bridge reads it before an upgrade:
 * the request line and the header fields. Field names compare without
 * regard to case; a field given twice counts as malformed for the fields
 * the gate reads (Host, Origin). */
#ifndef TESSMOOR_APP_BRIDGE_HTTP_HEAD_H
#define TESSMOOR_APP_BRIDGE_HTTP_HEAD_H

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessmoor::bridge {

// The largest request head read; a longer one is refused.
inline constexpr size_t kMaxRequestHead = 16 * 1024;

struct HttpHead {
  std::string method;
  std::string target;  // the path, without query
  std::vector<std::pair<std::string, std::string>> fields;

  // The one field of that name; nothing when missing or given twice.
  std::optional<std::string_view> Field(std::string_view name) const;
  // How many fields have that name.
  size_t Count(std::string_view name) const;
  bool IsUpgrade() const;
};

// The length of the head (up to and with the empty line) when text holds a
// whole one, else 0.
size_t RequestHeadLength(std::string_view text);

// Nothing when the head is malformed.
std::optional<HttpHead> ParseRequestHead(std::string_view head);

}  // namespace tessmoor::bridge

#endif
