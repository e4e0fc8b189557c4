/*
 * Checks velmora::format against a table of results and wanted strings. Placeholders are filled
 * left to right, and {:x} and {:05x} give lower-case hex. -1 prints as sixteen f digits and true
 * prints as a word. Braces that open no placeholder stay text, and placeholders beyond the
 * arguments stay as written. address_text is checked on its own.
 */
#include "message_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using velmora::format;

TEST(Format, FillsPlaceholdersInOrder) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {format("No event queue found for hMod: {}, hCLL: {}", 3u, 4294967295u),
       "No event queue found for hMod: 3, hCLL: 4294967295"},
      {format("{} {} {}", -16, std::string("text"), "c"), "-16 text c"},
      {format("{:x}-{:05x}-{:05x}-{:x}", 0x40u, 0x12u, 0xabcdeu, 0xfu), "40-00012-abcde-f"},
      {format("{:x}", std::uint64_t{0xFFFFFFFFFFFFFFFFull}), "ffffffffffffffff"},
      {format("{:x}", -1), "ffffffffffffffff"},
      {format("{}", true), "true"},
      // Braces that start no placeholder stay text.
      {format("R { a: {}, b: {} }", 1, 2), "R { a: 1, b: 2 }"},
      {format("{:?} {:q} {", 1), "{:?} {:q} {"},
      // Placeholders without an argument stay as they are.
      {format("{} and {}", 1), "1 and {}"},
      {format("no placeholders"), "no placeholders"},
      {format(""), ""},
  };
  // Every format call already ran when the table was built, so the loop only compares, and it goes
  // on past a failed case.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, Addresses) {
  EXPECT_EQ(velmora::address_text(nullptr), "0x0");
  EXPECT_EQ(velmora::address_text(reinterpret_cast<void*>(std::uintptr_t{0xdeadbeef})), "0xdeadbeef");

}

}  // namespace
