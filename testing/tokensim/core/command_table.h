// The card's command set as data: one row per command, dispatched by INS.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tokensim {

struct CardState;
struct Command;
struct Answer;

// How a command is framed. Extended lengths throughout except GET RESPONSE:
//   case2:      CLA INS P1 P2 00 Le(2)
//   case3:      CLA INS P1 P2 00 Lc(2) data        (Lc 0000 allowed)
//   case4:      CLA INS P1 P2 00 Lc(2) data Le(2)  (Lc 0000 allowed)
//   sealRead:   CLA INS offset(4) length(2)
//   sealWrite:  CLA INS offset(4) length(2) data
//   shortCase2: CLA INS P1 P2 Le(1)                (ISO GET RESPONSE)
enum class Shape { case2, case3, case4, sealRead, sealWrite, shortCase2 };

using Handler = Answer (*)(CardState&, const Command&);

struct CommandSpec {
  std::string_view name;
  std::uint8_t cla;
  std::uint8_t ins;
  Shape shape;
  Handler handler;  // nullptr: the command is framed but not carried out yet
};

std::span<const CommandSpec> commandTable();

}  // namespace tokensim
