// The transport's pure pieces: filtering the reader list and building the
// resend after a 6Cxx answer.
#include "transport.h"
#include "wrong_length.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each name is followed by its NUL, and one more NUL closes the list. An empty list gives the
// single byte "\0".
std::string MultiString(std::initializer_list<std::string> names) {
  std::string list;
  for (const std::string& name : names) list.append(name).push_back('\0');
  list.push_back('\0');
  return list;
}

struct FilterCase {
  const char* name;
  std::string readers;
  std::size_t outSize;
  std::string expected;
};

// The cases keep a name that contains the token text anywhere, such as "Acme QMX CCID KEY 0 01
// 00", but not "QMX CCID KEY" alone. The count returned includes the closing NUL and is 0 when no
// name is kept.
TEST(FilterReaders, KeepsTokenReadersInSystemOrder) {
  const std::string token = "QMX CCID KEY 0 00 00";
  const std::string second = "Acme QMX CCID KEY 0 01 00";
  const FilterCase cases[] = {
      {"token_and_other", MultiString({"Other Reader 00 00", token}), 4096, MultiString({token})},
      {"substring_anywhere", MultiString({token, "Other", second}), 4096, MultiString({token, second})},
      {"none_kept", MultiString({"Other Reader 00 00"}), 4096, ""},
      {"empty_list", std::string(1, '\0'), 4096, ""},
      {"prefix_of_text_is_no_token", MultiString({"QMX CCID KEY"}), 4096, ""},
      // A name that does not fit with its NUL and the closing NUL is dropped.
      {"overflow_drops_name", MultiString({token, second}), token.size() + 2, MultiString({token})},
      {"no_room_at_all", MultiString({token}), token.size() + 1, ""},
      // A list cut off without its closing NUL still ends at its length.
      {"unterminated", token + std::string(1, '\0') + "QMX CCID KEY 0 99", 4096, MultiString({token, "QMX CCID KEY 0 99"})},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled with '#' so that only the first `size` bytes are compared.
    std::string out(c.outSize, '#');
    std::uint32_t size = pemberx::CCIDKey_FilterReaders(out, c.readers);
    EXPECT_EQ(size, c.expected.size());
    EXPECT_EQ(out.substr(0, size), c.expected);
  }
}

struct ResendCase {
  const char* name;
  Bytes command;
  std::uint8_t sw2;
  Bytes expected;  // empty: no resend
};

// The extended header is seven bytes: CLA, INS, P1, P2, then 00 and a two-byte Lc. Without data,
// the resend is the four-byte header plus sw2 as a one-byte Le. With data, a present Le is
// replaced by sw2 and a missing one is appended. An Lc that disagrees with the data length, or
// fewer bytes than a header, gives no resend.
TEST(WrongLengthResend, HeaderOnlyForCommandsWithoutDataWholeCommandOtherwise) {
  const ResendCase cases[] = {
      {"case2_extended", {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x20}, 0x08, {0x80, 0x50, 0x00, 0x00, 0x08}},
      {"case2_short", {0x00, 0x84, 0x00, 0x00, 0x10}, 0x08, {0x00, 0x84, 0x00, 0x00, 0x08}},
      {"case4_extended_le_replaced",
       {0x80, 0x26, 0x00, 0x00, 0x00, 0x00, 0x03, 'A', 'P', 'P', 0x00, 0x0A},
       0x0C,
       {0x80, 0x26, 0x00, 0x00, 0x00, 0x00, 0x03, 'A', 'P', 'P', 0x00, 0x0C}},
      {"case3_extended_le_appended",
       {0x80, 0x10, 0x00, 0x00, 0x00, 0x00, 0x02, 0x11, 0x22},
       0x05,
       {0x80, 0x10, 0x00, 0x00, 0x00, 0x00, 0x02, 0x11, 0x22, 0x00, 0x05}},
      {"case4_short_le_replaced",
       {0x00, 0xA4, 0x04, 0x00, 0x03, 0x01, 0x02, 0x03, 0x00},
       0x1C,
       {0x00, 0xA4, 0x04, 0x00, 0x03, 0x01, 0x02, 0x03, 0x1C}},
      {"case3_short_le_appended",
       {0x00, 0xA4, 0x04, 0x00, 0x03, 0x01, 0x02, 0x03},
       0x1C,
       {0x00, 0xA4, 0x04, 0x00, 0x03, 0x01, 0x02, 0x03, 0x1C}},
      {"lengths_inconsistent", {0x80, 0x26, 0x00, 0x00, 0x00, 0x00, 0x09, 0x01, 0x02, 0x03}, 0x01, {}},
      {"too_short_for_header", {0x80, 0x50, 0x00}, 0x01, {}},
  };
  for (const ResendCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pemberx::WrongLengthResend(c.command, c.sw2), c.expected);
  }
}

}  // namespace
