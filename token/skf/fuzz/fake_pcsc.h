// A PC/SC seam for the fuzz targets: the SCard* functions the library calls,
// linked into the target in place of pcsc-lite. One reader with a token in
// it; every transmit takes its answer from the fuzz input:
//   length (2 bytes, big-endian), then that many answer bytes (data and
//   status word); length 0xFFFF makes the transmit fail instead.
// When the answers run out, every transmit fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace fakepcsc {

// The reader every listing names.
inline constexpr std::string_view kReader = "QMX CCID KEY 0 00 00";

// Starts a new run: the answers to hand out, no command sent yet.
void Start(std::span<const std::uint8_t> answers);

// Readers coming and going, for the wait for a device event: while a
// script is set, each listing takes the readers of its next byte (bit 0 the
// token reader above, bit 1 a second token reader, bit 2 a reader of
// another kind), and the listing after the last byte calls `done` (the
// target's cancel) and keeps the last readers. An empty script goes back to
// the one reader.
void ScriptReaders(std::span<const std::uint8_t> script, std::function<void()> done);

// Seed recording: while a card is set, it answers every transmit and its
// answers are kept in the input's answer form (Recorded()).
using Card = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)>;
void AnswerWith(Card card);
const std::vector<std::uint8_t>& Recorded();

// The commands the library sent in this run, in order.
const std::vector<std::vector<std::uint8_t>>& Sent();

// Contexts and card handles still open (the library must close them all).
int OpenContexts();
int OpenCards();

}  // namespace fakepcsc
