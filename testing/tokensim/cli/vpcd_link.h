// The connection to vpcd, the virtual reader driver inside pcscd. vpcd is the
// server; the card connects to it. Every message both ways is a two-byte
// big-endian length followed by that many bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace tokensim::cli {

class VpcdLink {
 public:
  enum class Wait { message, closed, stopped, failed };

  // One connection attempt (at most about a second). nullopt with the reason
  // in *error, or with *stopped set when stopFd became readable meanwhile.
  static std::optional<VpcdLink> connect(const std::string& host, std::uint16_t port, int stopFd,
                                         std::string* error, bool* stopped);

  // Waits for the next message, or until stopFd becomes readable.
  Wait receive(int stopFd, std::vector<std::uint8_t>& message);
  // Sends one message (at most 65535 bytes).
  bool send(std::span<const std::uint8_t> message);

 private:
  explicit VpcdLink(UniqueFd fd) : fd_(std::move(fd)) {}
  Wait readExact(int stopFd, std::span<std::uint8_t> out);

  UniqueFd fd_;
};

}  // namespace tokensim::cli
