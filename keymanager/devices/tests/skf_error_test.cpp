/*
 * Checks the conversion of SKF library results into key manager codes against a table written out
 * by hand. Every listed library code must map to its paired code, 0 must stay 0, and any code
 * outside the table must give 0x81000001. A second function is checked to convert library results
 * the same way while passing codes already in the key manager's range through unchanged. The table
 * and its count check belong together, so adding or removing a row also means changing the 49.
 */
#include "devices/skf_error.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// One expected pair: skf is the library result and km is the key manager code it must become.
struct Row {
  uint32_t skf;
  uint32_t km;
};

// The published map, written out independently of the implementation.
constexpr Row kRows[] = {
    {0x0A000001, 0x81000006}, {0x0A000003, 0x81000005}, {0x0A000004, 0x8100005E},
    {0x0A000005, 0x81000061}, {0x0A000006, 0x81000004}, {0x0A000007, 0x8100005F},
    {0x0A000008, 0x81000060}, {0x0A000009, 0x81000062}, {0x0A00000A, 0x81000063},
    {0x0A00000B, 0x81000044}, {0x0A00000C, 0x81000002}, {0x0A00000D, 0x81000064},
    {0x0A00000E, 0x81000065}, {0x0A00000F, 0x81000066}, {0x0A000010, 0x8100000F},
    {0x0A000011, 0x8100000E}, {0x0A000012, 0x81000040}, {0x0A000013, 0x81000041},
    {0x0A000014, 0x81000042}, {0x0A000015, 0x81000043}, {0x0A000016, 0x81000044},
    {0x0A000017, 0x81000045}, {0x0A000018, 0x81000046}, {0x0A000019, 0x81000047},
    {0x0A00001A, 0x81000048}, {0x0A00001B, 0x8100000D}, {0x0A00001C, 0x81000016},
    {0x0A00001D, 0x81000049}, {0x0A00001E, 0x8100004A}, {0x0A00001F, 0x8100004B},
    {0x0A000020, 0x81000009}, {0x0A000021, 0x8100004C}, {0x0A000022, 0x8100004D},
    {0x0A000023, 0x8100004E}, {0x0A000024, 0x8100004F}, {0x0A000025, 0x81000050},
    {0x0A000026, 0x81000051}, {0x0A000027, 0x81000052}, {0x0A000028, 0x81000059},
    {0x0A000029, 0x81000054}, {0x0A00002A, 0x81000055}, {0x0A00002B, 0x81000056},
    {0x0A00002C, 0x81000057}, {0x0A00002D, 0x8100005A}, {0x0A00002E, 0x81000058},
    {0x0A00002F, 0x8100005B}, {0x0A000030, 0x8100005D}, {0x0A000031, 0x8100005C},
    // Algorithm not supported by the token: the key manager's "not supported".
    {0x0A000044, 0x81000005},
};

TEST(ConvertSkfError, EveryListedResultMapsToItsCode) {
  // Guards the table itself: a dropped or duplicated row changes the count and fails here before
  // the loop hides it.
  EXPECT_EQ(std::size(kRows), 49u);
  for (const Row& row : kRows) {
    EXPECT_EQ(tessmoor::ConvertSkfError(row.skf), row.km) << std::hex << row.skf;
  }
}

// The probes cover gaps inside the table (0x0A000002, 0x0A000043 and 0x0A000045 around the lone
// 0x0A000044), codes just past its ends, another prefix and 0x81000006, which shows
// ConvertSkfError does not pass key manager codes through.
TEST(ConvertSkfError, SuccessStaysZeroAndEverythingElseIsUnknown) {
  EXPECT_EQ(tessmoor::ConvertSkfError(0), 0u);
  // The unknown error, the library's own codes past the table, neighbours
  // of the table's ends and a key manager code.
  for (uint32_t code : {0x0A000002u, 0x0A000000u, 0x0A000032u, 0x0A000033u, 0x0A000036u,
                        0x0A000039u, 0x0A000043u, 0x0A000045u, 0x0A000049u, 0x0B000001u,
                        0x81000006u, 0xFFFFFFFFu, 1u}) {
    EXPECT_EQ(tessmoor::ConvertSkfError(code), 0x81000001u) << std::hex << code;
  }
}

// Unlike ConvertSkfError, which turns 0x81000006 into 0x81000001, this keeps codes such as
// 0x81000004 and 0x82000001 as they are, while 0x0A000024 still maps to 0x8100004F as in the
// table.
TEST(ConvertSkfOrKeyManagerResult, MapsLibraryResultsAndPassesOwnCodesOn) {
  EXPECT_EQ(tessmoor::ConvertSkfOrKeyManagerResult(0), 0u);
  EXPECT_EQ(tessmoor::ConvertSkfOrKeyManagerResult(0x0A000024u), 0x8100004Fu);
  EXPECT_EQ(tessmoor::ConvertSkfOrKeyManagerResult(0x0A000002u), 0x81000001u);
  for (uint32_t own : {0x81000004u, 0x8100009Eu, 0x81000107u, 0x82000001u}) {
    EXPECT_EQ(tessmoor::ConvertSkfOrKeyManagerResult(own), own) << std::hex << own;
  }
}

}  // namespace
