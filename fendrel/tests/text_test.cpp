/*
 * Tests the text helpers. text_from_buffer reads a fixed buffer up to its first NUL as UTF-8 and
 * replaces each maximal invalid subpart with U+FFFD. debug_quoted and debug_string give quoted,
 * escaped debug forms of strings and of both error records. CanFrame::make keeps at most 64 data
 * bytes, and frames compare equal on their used bytes only.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <string>

#include "fendrel_dll.h"
#include "write_error.h"

using fendrel::debug_quoted;
using fendrel::text_from_buffer;

TEST(TextFromBuffer, StopsAtFirstNulOrAtTheBufferEnd) {
  char buffer[1024];
  std::fill(std::begin(buffer), std::end(buffer), 'a');
  // With no NUL the whole buffer is the text, so all 1024 bytes come back.
  EXPECT_EQ(text_from_buffer(buffer, sizeof buffer), std::string(1024, 'a'));
  buffer[0] = '\0';
  EXPECT_EQ(text_from_buffer(buffer, sizeof buffer), "");
  const char with_nul[] = "abc\0def";
  // sizeof counts the literal's closing NUL too, but the text stops at the embedded one after
  // "abc".
  EXPECT_EQ(text_from_buffer(with_nul, sizeof with_nul), "abc");
}

TEST(TextFromBuffer, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // R is the UTF-8 encoding of U+FFFD, the replacement character.
  const std::string R = "\xEF\xBF\xBD";
  // Overlong, surrogate and out-of-range leads fail at their second byte, so each byte becomes its
  // own replacement; a valid but truncated prefix becomes one replacement.
  const Case cases[] = {
      {"ok \xC3\xA4", "ok \xC3\xA4"},                // valid two-byte sequence
      {"\xFF", R},                                    // never a lead byte
      {"a\x80z", "a" + R + "z"},                      // lone continuation byte
      {"\xE2\x82", R},                                // truncated at the end: one subpart
      {"\xE2\x82" "A", R + "A"},                      // truncated before ASCII
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},       // four-byte sequence
      {"\xF0\x80\x80", R + R + R},                    // overlong: the lead is its own subpart
      {"\xED\xA0\x80", R + R + R},                    // surrogate
      {"\xC0\xAF", R + R},                            // C0 never valid
      {"\xF4\x90\x80\x80", R + R + R + R},            // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_from_buffer(c.bytes.data(), c.bytes.size()), c.text) << c.bytes;
  }
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quoted("plain"), "\"plain\"");
  EXPECT_EQ(debug_quoted("say \"hi\" \\ there"), "\"say \\\"hi\\\" \\\\ there\"");
  // Built with an explicit length so the embedded NUL is kept and comes out escaped.
  EXPECT_EQ(debug_quoted(std::string("\t\r\n\0", 4)), "\"\\t\\r\\n\\0\"");
  // Other controls, DEL included, use the braced hexadecimal escape without leading zeros.
  EXPECT_EQ(debug_quoted("\x01\x1b\x7f"), "\"\\u{1}\\u{1b}\\u{7f}\"");
  EXPECT_EQ(debug_quoted("\xC2\x85"), "\"\\u{85}\"");  // C1 control
  EXPECT_EQ(debug_quoted("caf\xC3\xA9 \xE2\x82\xAC"), "\"caf\xC3\xA9 \xE2\x82\xAC\"");
  EXPECT_EQ(debug_quoted("it's"), "\"it's\"");
}

TEST(DebugForm, FendrelErrorAndFendrelWriteError) {
  EXPECT_EQ(fendrel::debug_string(fendrel::FendrelError{-16, "Failed to load fendrel library!"}),
            "FendrelError { status: -16, message: \"Failed to load fendrel library!\" }");
  EXPECT_EQ(fendrel::debug_string(fendrel::FendrelError{7, "a \"b\"\n"}),
            "FendrelError { status: 7, message: \"a \\\"b\\\"\\n\" }");
  EXPECT_EQ(fendrel::debug_string(fendrel::FendrelWriteError{-13, "Transmit buffer overflow", 4294967295u}),
            "FendrelWriteError { status: -13, message: \"Transmit buffer overflow\", timestamp: 4294967295 }");
  EXPECT_EQ(fendrel::debug_string(fendrel::FendrelWriteError{0, "", 0}),
            "FendrelWriteError { status: 0, message: \"\", timestamp: 0 }");
}

TEST(CanFrame, KeepsAtMost64BytesAndComparesOnlyTheUsedOnes) {
  std::vector<uint8_t> bytes(70);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  // Of the 70 input bytes, 64 are kept; byte i holds i, so the last one kept is 63.
  auto frame = fendrel::CanFrame::make(0x123, bytes, 4, 9);
  EXPECT_EQ(frame.size(), 64u);
  EXPECT_EQ(frame.data()[63], 63);
  auto a = fendrel::CanFrame::make(1, std::vector<uint8_t>{1, 2}, 0, 0);
  auto b = a;
  b.bytes[5] = 0xAA;  // beyond the length
  EXPECT_EQ(a, b);
  b.bytes[1] = 9;
  EXPECT_NE(a, b);
}
