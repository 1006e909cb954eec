// A scripted card behind the PC/SC calls that the transport makes: tests of
// the operation layer link scripted_pcsc.cpp in place of pcsc-lite, queue the
// card's answers (data and status word) and read back the commands sent.
// Used for answers the emulated token never gives.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

struct Script {
  std::deque<std::vector<std::uint8_t>> answers;  // taken in order
  std::vector<std::vector<std::uint8_t>> sent;    // every command, in order
};

// The one script of the test program; a transmit with no answer left fails.
extern Script g_script;
