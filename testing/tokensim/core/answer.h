// A card answer before it is put on the wire.
#pragma once

#include <cstdint>
#include <vector>

#include "status_words.h"

namespace tokensim {

struct Answer {
  std::vector<std::uint8_t> data;
  std::uint16_t sw = sw::ok;

  static Answer status(std::uint16_t word) { return Answer{{}, word}; }
  // Data followed by SW1 SW2.
  std::vector<std::uint8_t> wire() const {
    std::vector<std::uint8_t> out = data;
    out.push_back(static_cast<std::uint8_t>(sw >> 8));
    out.push_back(static_cast<std::uint8_t>(sw));
    return out;
  }
};

}  // namespace tokensim
