// The command parser: result codes, what each call writes and leaves, the text cut.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "app/command.h"

namespace {

// Checks the command parser against tables of input chunks, along with the helper that measures
// UTF-8 text. Most tests start from a DisplayCommand filled with recognisable old values, so a
// field the parser left alone can be told from one it wrote. The parse helper hands the text over
// in a zeroed buffer, and the tests then compare the result code, the fields and, where it
// matters, standard error. Later tests cover clearing, cutting, the unchanged input and the offset
// at which a command ended. The prefilled record is a single static object, so results must be
// checked before it is filled again.
constexpr int32_t kOld = 77;  // every number field holds this before the call
const char* const kOldEmergency = "OLD E";
const char* const kOldTicker = "OLD T";

// Resets and returns the same static object on each call, so a reference kept from an earlier call
// sees the new contents.
DisplayCommand& prefilled() {
  static DisplayCommand command;
  int32_t* fields[] = {&command.emergency_hidden, &command.clock_position, &command.ticker_enabled,
                       &command.clock_format,     &command.emergency_halign, &command.emergency_valign,
                       &command.ticker_x,         &command.ticker_y,       &command.ticker_width,
                       &command.ticker_speed,     &command.ticker_direction, &command.ticker_size};
  for (int32_t* f : fields) *f = kOld;
  // The whole arrays are filled with letters first and the short old texts copied over them
  // afterwards. The copy supplies the NUL that ends each string, while the letters behind it
  // remain, so a parser that clears only part of a field is found out.
  std::memset(command.emergency_text, 'E', sizeof command.emergency_text);
  std::memset(command.ticker_text, 'T', sizeof command.ticker_text);
  std::strcpy(command.emergency_text, kOldEmergency);
  std::strcpy(command.ticker_text, kOldTicker);
  return command;
}

// The order here must match the columns of Case::numbers, since the arrays are compared position
// by position.
std::array<int32_t, 12> numbers_of(const DisplayCommand& c) {
  return {c.emergency_hidden, c.clock_position, c.ticker_enabled, c.clock_format,
          c.emergency_halign, c.emergency_valign, c.ticker_x,     c.ticker_y,
          c.ticker_width,     c.ticker_speed,     c.ticker_direction, c.ticker_size};
}

// Runs the parser on a copy of the text in a static buffer. Clearing all of it each time keeps the
// tail of a longer earlier chunk from being read as part of this one. The copy stops at 8192
// bytes, so the last of the 8193 stays NUL.
int32_t parse(const std::string& text, DisplayCommand& command) {
  static char chunk[8193];
  std::memset(chunk, 0, sizeof chunk);
  std::memcpy(chunk, text.data(), std::min(text.size(), size_t{8192}));
  return parse_input(chunk, &command);
}

// One letter keeps the table's columns narrow; in a row it means that the field must still hold
// its old value.
constexpr int32_t O = kOld;

// One input and the complete state expected after it, including the fields that a rejected command
// had already written before it failed.
struct Case {
  const char* what;
  std::string chunk;
  // In the rows, -2, -3 and -4 refuse the first, second and third switch, -5 means that something
  // is missing, -6 that a number is refused, and -7 that the text part is too short for its
  // lengths.
  int32_t code;
  // emergency_hidden, clock_position, ticker_enabled, clock_format, emergency_halign,
  // emergency_valign, ticker_x, ticker_y, ticker_width, ticker_speed, ticker_direction,
  // ticker_size, after the call
  std::array<int32_t, 12> numbers;
  // For both texts, the old constant means untouched and "" means cleared. Rejected rows keep the
  // old texts even where numbers were already stored.
  std::string emergency_text;
  std::string ticker_text;
};

// In the worked example, 0 2 1 are the switches, 5 2 0 the emergency length and alignments, 24 the
// hour mode, 11 the ticker length, 0 0 0 its place and width, and 2 0 30 its speed, direction and
// size. "ALERT" takes 5 characters, one byte separates, and "Hello world" takes 11. Only spaces
// split tokens: in "1 1 0\n1 0 0 2" the third token is "0\n1", which reads as 0, and the next 0
// becomes the hour mode.
const Case kCases[] = {
    {"80 switches off and writes nothing", "80 1 2 3\n", 80, {O, O, O, O, O, O, O, O, O, O, O, O}, kOldEmergency, kOldTicker},
    {"81 switches on", "81", 81, {O, O, O, O, O, O, O, O, O, O, O, O}, kOldEmergency, kOldTicker},
    {"080 reads as 80", "080\n", 80, {O, O, O, O, O, O, O, O, O, O, O, O}, kOldEmergency, kOldTicker},
    {"empty chunk", "", -5, {O, O, O, O, O, O, O, O, O, O, O, O}, kOldEmergency, kOldTicker},
    {"only spaces", "    ", -5, {O, O, O, O, O, O, O, O, O, O, O, O}, kOldEmergency, kOldTicker},
    {"a lone line feed reads 0, then the second switch is missing", "\n", -5, {0, O, O, O, O, O, O, O, O, O, O, O}, kOldEmergency, kOldTicker},
    {"first switch out of range", "2 0 0", -2, {O, O, O, O, O, O, O, O, O, O, O, O}, kOldEmergency, kOldTicker},
    {"huge first switch", "99999999999 0 0", -2, {O, O, O, O, O, O, O, O, O, O, O, O}, kOldEmergency, kOldTicker},
    {"second switch out of range keeps the first", "1 3 0", -3, {1, O, O, O, O, O, O, O, O, O, O, O}, kOldEmergency, kOldTicker},
    {"third switch out of range keeps the first two", "1 0 2", -4, {1, 0, O, O, O, O, O, O, O, O, O, O}, kOldEmergency, kOldTicker},
    {"nothing to show clears the emergency text only", "1 0 0", 0, {1, 0, 0, O, O, O, O, O, O, O, O, O}, "", kOldTicker},
    {"clock without its hour mode", "1 1 0", -5, {1, 1, 0, O, O, O, O, O, O, O, O, O}, kOldEmergency, kOldTicker},
    {"12-hour clock at the top", "1 1 0 1", 0, {1, 1, 0, 1, O, O, O, O, O, O, O, O}, "", kOldTicker},
    {"tokens beyond the needed ones are ignored", "1 1 0 1 9 9", 0, {1, 1, 0, 1, O, O, O, O, O, O, O, O}, "", kOldTicker},
    {"several spaces act as one", "  1   2  0    7", 0, {1, 2, 0, 7, O, O, O, O, O, O, O, O}, "", kOldTicker},
    {"a tab does not separate", "1\t1 0 0", 0, {1, 0, 0, O, O, O, O, O, O, O, O, O}, "", kOldTicker},
    {"a line feed belongs to its token", "1 1\n0 0", -5, {1, 1, 0, O, O, O, O, O, O, O, O, O}, kOldEmergency, kOldTicker},
    {"a word reads as 0 and asks for the message", "x 0 0 2 1 1 Hi", 0, {0, 0, 0, O, 1, 1, O, O, O, O, O, O}, "Hi", kOldTicker},
    {"no text part after the last number", "0 0 0 5 2 0", -5, {0, 0, 0, O, 2, 0, O, O, O, O, O, O}, kOldEmergency, kOldTicker},
    {"a line feed after the last number is part of it", "0 0 0 0 1 1\n", -5, {0, 0, 0, O, 1, 1, O, O, O, O, O, O}, kOldEmergency, kOldTicker},
    {"one space and nothing after it", "0 0 0 0 1 1 ", -5, {0, 0, 0, O, 1, 1, O, O, O, O, O, O}, kOldEmergency, kOldTicker},
    {"text part shorter than the lengths", "0 0 0 5 1 1 Hi\n", -7, {0, 0, 0, O, 1, 1, O, O, O, O, O, O}, kOldEmergency, kOldTicker},
    {"worked example", "0 2 1 5 2 0 24 11 0 0 0 2 0 30 ALERT Hello world\n", 0, {0, 2, 1, 24, 2, 0, 0, 0, 0, 2, 0, 30}, "ALERT", "Hello world"},
    {"a two-byte character counts as one", "0 0 0 1 0 0 \xC3\xA9xyz", 0, {0, 0, 0, O, 0, 0, O, O, O, O, O, O}, "\xC3\xA9", kOldTicker},
    {"no separator without an emergency text", "0 0 1 0 0 0 5 0 0 0 1 0 20 Hello", 0, {0, 0, 1, O, 0, 0, 0, 0, 0, 1, 0, 20}, "", "Hello"},
    {"the separator may be any byte", "0 0 1 2 0 0 5 0 0 0 1 0 20 Hi|World", 0, {0, 0, 1, O, 0, 0, 0, 0, 0, 1, 0, 20}, "Hi", "World"},
    {"ticker length 0 keeps the old ticker text", "1 0 1 0 1 2 3 1 0 20 x", 0, {1, 0, 1, O, O, O, 1, 2, 3, 1, 0, 20}, "", kOldTicker},
    {"negative emergency length acts as 0", "0 0 0 -3 0 0 abc", 0, {0, 0, 0, O, 0, 0, O, O, O, O, O, O}, "", kOldTicker},
    {"further spaces belong to the text", "0 0 0 3 0 0  ab", 0, {0, 0, 0, O, 0, 0, O, O, O, O, O, O}, " ab", kOldTicker},
    {"largest number accepted", "1 1 0 2147483646", 0, {1, 1, 0, 2147483646, O, O, O, O, O, O, O, O}, "", kOldTicker},
    {"INT32_MAX is refused", "1 1 0 2147483647", -6, {1, 1, 0, O, O, O, O, O, O, O, O, O}, kOldEmergency, kOldTicker},
    {"beyond the range saturates and is refused", "1 1 0 99999999999", -6, {1, 1, 0, O, O, O, O, O, O, O, O, O}, kOldEmergency, kOldTicker},
    {"INT32_MIN is refused", "1 1 0 -2147483648", -6, {1, 1, 0, O, O, O, O, O, O, O, O, O}, kOldEmergency, kOldTicker},
    {"below the range is refused", "1 1 0 -99999999999999999999", -6, {1, 1, 0, O, O, O, O, O, O, O, O, O}, kOldEmergency, kOldTicker},
    {"numbers read before a refused one stay", "0 1 0 4 1 2147483647 3 abcd", -6, {0, 1, 0, O, 1, O, O, O, O, O, O, O}, kOldEmergency, kOldTicker},
    {"sign and leading white space", "1 1 0 \t+12", 0, {1, 1, 0, 12, O, O, O, O, O, O, O, O}, "", kOldTicker},
    {"digits end the number", "1 1 0 12abc", 0, {1, 1, 0, 12, O, O, O, O, O, O, O, O}, "", kOldTicker},
    {"ticker speed 0 is refused", "1 0 1 3 10 20 30 0 0 20 abc", -6, {1, 0, 1, O, O, O, 10, 20, 30, O, O, O}, kOldEmergency, kOldTicker},
    {"ticker speed 4 is refused", "1 0 1 3 10 20 30 4 0 20 abc", -6, {1, 0, 1, O, O, O, 10, 20, 30, O, O, O}, kOldEmergency, kOldTicker},
    {"two lines in one chunk run together", "1 1 0 1\n1 0 0\n", 0, {1, 1, 0, 1, O, O, O, O, O, O, O, O}, "", kOldTicker},
    {"the second line completes the first", "1 1 0\n1 0 0 2\n", 0, {1, 1, 0, 0, O, O, O, O, O, O, O, O}, "", kOldTicker},
    {"two huge lengths do not wrap", "0 0 1 2147483646 0 0 2147483646 0 0 0 1 0 20 abc", -7, {0, 0, 1, O, 0, 0, 0, 0, 0, 1, 0, 20}, kOldEmergency, kOldTicker},
    {"more characters than there are: cut at the end", "0 0 0 3 0 0 \xC3\xA9\xC3\xA9", 0, {0, 0, 0, O, 0, 0, O, O, O, O, O, O}, "\xC3\xA9\xC3\xA9", kOldTicker},
    {"a character cut off by the end is not copied half", "0 0 0 2 0 0 a\xE2\x82", 0, {0, 0, 0, O, 0, 0, O, O, O, O, O, O}, "a", kOldTicker},
    {"an emergency text that takes the ticker's bytes leaves it empty", "0 0 1 2 0 0 2 0 0 0 1 0 20 \xE2\x82\xAC\xE2\x82\xAC", 0, {0, 0, 1, O, 0, 0, 0, 0, 0, 1, 0, 20}, "\xE2\x82\xAC\xE2\x82\xAC", ""},
};

TEST(ParseInput, TableOfChunks) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Refilled for each row, so no row depends on what the one before it wrote.
    DisplayCommand& command = prefilled();
    testing::internal::CaptureStderr();
    const int32_t code = parse(c.chunk, command);
    // Ends the capture within the row; googletest allows only one capture of standard error at a
    // time.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code);
    // All twelve numbers are compared, so a write to a field that the command does not use also
    // fails the row.
    EXPECT_EQ(numbers_of(command), c.numbers);
    EXPECT_EQ(std::string(command.emergency_text), c.emergency_text);
    EXPECT_EQ(std::string(command.ticker_text), c.ticker_text);
    // Only -7 may print something; its exact wording is checked in RemainingDataMessage.
    if (code != -7) {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(ParseInput, TextsAreClearedWholeBeforeTheyAreFilled) {
  DisplayCommand& command = prefilled();  // bytes after the old texts' NULs are 'E' and 'T'
  // Both lengths are 2, so "ab" and "cd" fill indexes 0 and 1 of their fields, and everything from
  // index 2 on must be zero.
  ASSERT_EQ(parse("0 0 1 2 0 0 2 0 0 0 1 0 20 ab cd", command), 0);
  // Runs to the end of the array instead of stopping at the first NUL, because a string comparison
  // would not notice leftover letters behind it.
  for (int32_t i = 2; i < kEmergencyTextSize; ++i) ASSERT_EQ(command.emergency_text[i], '\0') << i;
  for (int32_t i = 2; i < kTickerTextSize; ++i) ASSERT_EQ(command.ticker_text[i], '\0') << i;
}

// Remaining data is counted in bytes up to the chunk's end: "Hi\n" gives 3, line feed included,
// and two tabs give 2. In the second row the lengths add up to 4294967292, which would wrap to -4
// in 32 bits and look as if the text were long enough. The third row hides the emergency text, so
// its length is reported as 0.
TEST(ParseInput, RemainingDataMessage) {
  struct {
    std::string chunk;
    std::string message;
  } const rows[] = {
      {"0 0 0 5 1 1 Hi\n", "Remaining data: 3, emergency message len: 5, ticker len: 0\n"},
      {"0 0 1 2147483646 0 0 2147483646 0 0 0 1 0 20 abc",
       "Remaining data: 3, emergency message len: 2147483646, ticker len: 2147483646\n"},
      {"1 0 1 9 0 0 0 3 0 20 \t\t", "Remaining data: 2, emergency message len: 0, ticker len: 9\n"},
  };
  for (const auto& row : rows) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(row.chunk, prefilled()), -7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.message);
  }
}

TEST(ParseInput, TextsLongerThanTheirFieldsAreCutAtWholeCharacters) {
  // An emergency text of 7000 one-byte characters keeps the first 6143.
  std::string chunk = "0 0 0 7000 0 0 " + std::string(7000, 'a');
  // Filled once for all three parses, so the second and third run over the long text left by the
  // one before.
  DisplayCommand& command = prefilled();
  // The numbers take 15 bytes, so the chunk is 7015 bytes long and fits the helper's buffer uncut.
  ASSERT_EQ(parse(chunk, command), 0);
  EXPECT_EQ(std::string(command.emergency_text), std::string(6143, 'a'));

  // A two-byte character that would straddle the last byte of the field is left out whole.
  chunk = "0 0 0 6200 0 0 " + std::string(6142, 'a') + "\xC3\xA9" + std::string(100, 'b');
  ASSERT_EQ(parse(chunk, command), 0);
  // The field has room for 6143 bytes of text, and the two-byte character would need bytes 6143
  // and 6144. The 'a' that the first parse left in the last place must be gone as well.
  EXPECT_EQ(std::string(command.emergency_text), std::string(6142, 'a'));

  // The ticker text after a cut emergency text still starts after the whole emergency text.
  chunk = "0 0 1 6500 0 0 3 0 0 0 1 0 20 " + std::string(6500, 'a') + " xyz";
  // The ticker is found by the 6500 characters sent, not the 6143 kept; counting from the cut text
  // would give "aaa" instead of "xyz".
  ASSERT_EQ(parse(chunk, command), 0);
  EXPECT_EQ(std::string(command.emergency_text).size(), 6143u);
  EXPECT_EQ(std::string(command.ticker_text), "xyz");
}

// Calls parse_input directly, since the parse helper would pass a copy and hide any change. A
// parser that split tokens by writing NULs into the chunk would shorten the string compared at the
// end.
TEST(ParseInput, LeavesTheChunkAsItCame) {
  char chunk[] = "0 2 1 5 2 0 24 11 0 0 0 2 0 30 ALERT Hello world\n";
  const std::string before = chunk;
  ASSERT_EQ(parse_input(chunk, &prefilled()), 0);
  EXPECT_EQ(std::string(chunk), before);
}

// An accepted command ends right after the last byte it needed, so unneeded tokens such as " 9 9"
// are still in the rest. A refused one also gives up the remainder of its line, up to but not
// including the line feed, and missing tokens use up the whole chunk.
TEST(ParseInput, SaysWhereTheCommandEnded) {
  // `rest` is what follows the command's end in the chunk: the loop takes it as the next
  // command when it begins with a line feed that has more bytes after it.
  struct {
    const char* what;
    std::string chunk;
    int32_t code;
    // Written as text instead of an offset, so a row shows directly what the next command would
    // start from.
    std::string rest;
  } const rows[] = {
      {"80: after its digits", "80\n7 0 0\n", 80, "\n7 0 0\n"},
      {"80 with more tokens on its line", "80 1 2 3\n", 80, " 1 2 3\n"},
      {"after the last switch, inside its token", "1 0 0\n7 0 0\n", 0, "\n7 0 0\n"},
      {"after the hour mode", "1 2 0 1\n7 0 0\n", 0, "\n7 0 0\n"},
      {"unneeded tokens stay after the end", "1 1 0 1 9 9\n7 0 0\n", 0, " 9 9\n7 0 0\n"},
      {"the second line completes the first", "1 1 0\n1 0 0 2\n", 0, " 0 2\n"},
      {"a digitless number ends where digits were looked for", "1 1 0 x\n7", 0, "x\n7"},
      {"after the emergency text", "0 0 0 2 1 1 Hi\n7 0 0\n", 0, "\n7 0 0\n"},
      {"after the ticker text, past the separator", "0 0 1 2 0 0 5 0 0 0 1 0 20 Hi|World\nx", 0, "\nx"},
      {"no ticker text: the separator is not taken", "0 0 1 2 0 0 0 0 0 0 1 0 20 Hi\n7", 0, "\n7"},
      {"both lengths 0: at the text part", "0 0 0 0 1 1 \n7 0 0\n", 0, "\n7 0 0\n"},
      {"lengths count characters", "0 0 0 1 0 0 \xC3\xA9xyz", 0, "xyz"},
      {"rejected: the rest of its line goes with it", "7 0 0\n1 3 0\n", -2, "\n1 3 0\n"},
      {"rejected on its last line", "1 5 0", -3, ""},
      {"rejected by a number", "1 1 0 99999999999\n7 0 0\n", -6, "\n7 0 0\n"},
      {"rejected by the speed, tokens after it", "1 0 1 5 0 0 0 9 0 35 Hello\n7 0 0\n", -6, "\n7 0 0\n"},
      {"missing tokens: the whole chunk", "1 1 0", -5, ""},
      {"text part too short", "0 0 0 20 1 1 Hi\n7 0 0\n", -7, "\n7 0 0\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A copy of the row, parsed in place without the zero-padded helper, so the returned offset
    // can be applied to this very string.
    std::string chunk = row.chunk;
    // Starts outside the valid range, so a call that never sets it fails the first assertion
    // below.
    int32_t end = -1;
    // Keeps the message of the -7 row out of the test output; its wording is not examined here.
    testing::internal::CaptureStderr();
    const int32_t code = parse_input_ending(chunk.data(), &prefilled(), &end);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, row.code);
    // These two stop the test instead of letting it go on, because substr throws when its start
    // lies beyond the string. An offset equal to the size is allowed and gives the empty rest.
    ASSERT_GE(end, 0);
    ASSERT_LE(static_cast<size_t>(end), chunk.size());
    EXPECT_EQ(chunk.substr(static_cast<size_t>(end)), row.rest);
  }
}

// The lead byte alone decides how long a character is, so "\xC3" followed by "A" counts as one
// character of two bytes. A character whose bytes run past the terminating NUL is left out:
// "a\xE2\x82" with a count of 2 gives 1.
TEST(U8ByteLen, CountsByLeadBytesAndStopsAtTheEnd) {
  struct {
    // Some literals below are split, as in "\xC3" "A", because a hex escape takes in every hex
    // digit that follows and would swallow the letter.
    const char* text;
    // How many characters are asked for. Zero and negative counts give 0 bytes, and a count beyond
    // the text stops at its end.
    int32_t count;
    // Bytes covered by the whole characters found: four for the emoji and one for "!" make 5.
    int32_t bytes;
  } const rows[] = {
      {"abc", 2, 2},
      {"abc", 0, 0},
      {"abc", -4, 0},
      {"ab", 5, 2},                          // asks for more than there is
      {"\xC3\xA9z", 1, 2},                   // two-byte
      {"\xE2\x82\xAC", 1, 3},                // three-byte
      {"\xF0\x9F\x98\x80!", 2, 5},           // four-byte, then one
      {"\x80" "ab", 1, 2},                   // stray continuation byte: a two-byte start
      {"\xC3" "A", 1, 2},                    // continuation bytes are not examined
      {"a\xE2\x82", 2, 1},                   // cut off by the end: not counted
      {"\xF0\x9F", 1, 0},
  };
  for (const auto& row : rows) {
    // The text and count are added to a failure message, since the rows have no description of
    // their own.
    EXPECT_EQ(u8_byte_len(row.text, row.count), row.bytes) << row.text << " " << row.count;
  }
}

}  // namespace
