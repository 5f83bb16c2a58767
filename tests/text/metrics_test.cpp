// Decoding and measuring: next_utf8_char byte by byte, TextWidth of the figures the
// overlays depend on, and TextHeight/TextDepth across point sizes, all on the real tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "drawkit/drawkit.h"

namespace {

// A copy of the bytes in an allocation that ends right at the NUL, so that a read past the
// terminator is caught by the address sanitizer.
std::unique_ptr<char[]> exact_copy(const std::string& bytes) {
  std::unique_ptr<char[]> copy(new char[bytes.size() + 1]);
  // The extra byte is the NUL, which c_str() guarantees after the last character; the decoder
  // stops on it.
  std::memcpy(copy.get(), bytes.c_str(), bytes.size() + 1);
  return copy;
}

// A row's literal becomes a std::string only up to its first NUL, so a NUL cannot be placed inside
// a row's bytes.
struct DecodeCase {
  const char* what;
  std::string bytes;
  int consumed;  // bytes the first character takes; 0: null result
  int32_t code;  // the decoded code (untouched when consumed is 0)
};

// Each row decodes just the first character and checks both the pointer returned and the code
// stored. For E2 82 AC the payload bits give 2 * 4096 + 2 * 64 + 44 = 8364. For C3 41 the second
// byte is masked without being checked: 3 * 64 + 1 = 193.
TEST(NextUtf8CharTest, Table) {
  const DecodeCase cases[] = {
      {"empty", "", 0, 0},
      {"ASCII", "A", 1, 65},
      {"line feed", "\n", 1, 10},
      {"two bytes", "\xC3\xA9", 2, 233},
      {"last code of the map", "\xC7\xB3", 2, 499},
      {"first code past the map", "\xC7\xB4", 2, 500},
      {"three bytes", "\xE2\x82\xAC", 3, 8364},
      {"highest three-byte code", "\xEF\xBF\xBF", 3, 65535},
      {"overlong NUL", "\xC0\x80", 2, 0},
      {"surrogate taken as decoded", "\xED\xA0\x80", 3, 0xD800},
      {"non-continuation second byte consumed", "\xC3\x41", 2, 193},
      {"continuation byte first", "\x80", 0, 0},
      {"four-byte lead", "\xF0\x9F\x98\x80", 0, 0},
      {"0xFF", "\xFF", 0, 0},
      {"two-byte lead cut by the NUL", "\xC3", 0, 0},
      {"three-byte lead cut after one byte", "\xE2", 0, 0},
      {"three-byte lead cut after two bytes", "\xE2\x82", 0, 0},
  };
  for (const DecodeCase& c : cases) {
    auto text = exact_copy(c.bytes);
    // No row expects this value, so finding it afterwards proves that a null result left the
    // output alone. Zero would not do, since the overlong NUL really decodes to 0.
    constexpr int32_t kUntouched = -12345;
    int32_t code = kUntouched;
    const char* next = next_utf8_char(text.get(), &code);
    if (c.consumed == 0) {
      EXPECT_EQ(next, nullptr) << c.what;
      EXPECT_EQ(code, kUntouched) << c.what << ": code written on a null result";
    } else {
      EXPECT_EQ(next, text.get() + c.consumed) << c.what;
      EXPECT_EQ(code, c.code) << c.what;
    }
  }
}

// Measures through an exact-size copy, so the width tests also catch a read past the NUL, notably
// in the rows with cut-off sequences.
float width_of(const std::string& bytes, const Typeface& typeface, int32_t point_size) {
  auto text = exact_copy(bytes);
  return TextWidth(text.get(), typeface, point_size);
}

// The advance of one code's glyph at a point size, as the text functions step.
float advance(int32_t code, const Typeface& typeface, int32_t point_size) {
  // The multiplication comes before the scaling, in single precision, because the tests compare
  // widths exactly. The digit 1 advances 55376 units: at 35 points that is 1938160 / 65536 =
  // 29.573974609375. The code indexes the map unchecked, so pass only codes that have a glyph.
  const float size = static_cast<float>(point_size);
  const float scaled = static_cast<float>(typeface.glyphAdvances[typeface.characterMap[code]]) * size;
  return scaled * 0x1p-16f;
}

struct WidthCase {
  const char* what;
  std::string bytes;
  int32_t point_size;
  float expected;
};

class MetricsTest : public ::testing::Test {
 protected:
  // Binding supplies the tables without creating glyph paths, so this fixture opens no VG surface.
  void SetUp() override { typefaces_bind_metrics(); }
};

TEST_F(MetricsTest, SansWidthsAtTheOverlaysSizes) {
  const Typeface& sans = SansTypeface;
  // The clock text is four digits of 29.573974609375 and a colon of 15.662841796875, together
  // 133.958740234375. Size 65536 cancels the 1/65536 scale, so those rows read the stored advance
  // directly. Some literals are split, as in "\x80" "abc", because a hex escape would otherwise
  // swallow the letters a to f and the digits that follow it.
  const WidthCase cases[] = {
      {"clock text", "12:34", 35, 133.958740234375f},
      {"Exit now", "Exit now", 35, 198.70361328125f},
      {"one space", " ", 35, 14.774169921875f},
      {"empty", "", 35, 0.0f},
      {"point size 0", "12:34", 0, 0.0f},
      {"line feed and tab add nothing", "12\n:\t34", 35, 133.958740234375f},
      {"codes 0 to 31 add nothing", "\x01\x1F", 35, 0.0f},
      {"code 500 is skipped", "\xC7\xB4", 35, 0.0f},
      {"three-byte code past the map is skipped", "1\xE2\x82\xAC" "1", 35,
       2 * 29.573974609375f},
      {"overlong NUL is skipped, decoding goes on", "\xC0\x80" "1", 35, 29.573974609375f},
      {"four-byte sequence ends the text", "ab\xF0\x9F\x98\x80" "cd", 35,
       advance('a', sans, 35) + advance('b', sans, 35)},
      {"leading continuation byte measures nothing", "\x80" "abc", 35, 0.0f},
      {"cut-off two-byte sequence ends the text", "ab\xC3", 35,
       advance('a', sans, 35) + advance('b', sans, 35)},
      {"cut-off three-byte sequence ends the text", "ab\xE2\x82", 35,
       advance('a', sans, 35) + advance('b', sans, 35)},
      {"C3 A9 is e acute", "\xC3\xA9", 35, advance(233, sans, 35)},
      {"C3 41 is one character, code 193", "\xC3\x41", 35, advance(193, sans, 35)},
      {"missing-character box, code 127", "\x7F", 65536, 52240.0f},
      {"missing-character box, code 159", "\xC2\x9F", 65536, 52240.0f},
      {"negative point size mirrors", "12:34", -35, -133.958740234375f},
  };
  for (const WidthCase& c : cases)
    EXPECT_EQ(width_of(c.bytes, sans, c.point_size), c.expected) << c.what;
}

TEST_F(MetricsTest, WidthIsTheSumOfSinglePrecisionStepsInTextOrder) {
  // A long text accumulates rounding; the width must be exactly the float sum in order.
  std::string text;
  float expected = 0.0f;
  for (int i = 0; i < 2000; ++i) {
    // 37 and 95 share no factor, so the codes run through all 95 printable ASCII characters (32 to
    // 126) before repeating: 32, 69, 106, 48 and so on. Neighbouring advances therefore vary.
    const int32_t code = 32 + (i * 37) % 95;
    text += static_cast<char>(code);
    expected = expected + advance(code, SansTypeface, 30);
  }
  EXPECT_EQ(width_of(text, SansTypeface, 30), expected);
}

// Height and depth are whole numbers held as floats, and depth is positive for a positive point
// size although the stored descender is negative.
struct ExtentCase {
  const Typeface* typeface;
  const char* name;
  int32_t point_size;
  float height;
  float depth;
};

// From the 2.37 data (fontHeight / -descenderHeight: Sans 91120 / 21712, Serif 90864 /
// 21424, Mono 86832 / 24352), truncated toward zero.
TEST_F(MetricsTest, HeightAndDepthAcrossPointSizes) {
  // Sans at 35 points: 91120 * 35 / 65536 = 48.66, giving 48, and 21712 * 35 / 65536 = 11.59,
  // giving 11. At -10 the height is -13.9, giving -13 where rounding down would give -14. At the
  // largest size the whole result, 2985820158, has no exact float, and the nearest one is
  // 2985820160. The smallest size is written as a subtraction because 2147483648 does not fit an
  // int.
  const ExtentCase cases[] = {
      {&SansTypeface, "Sans", 10, 13, 3},    {&SansTypeface, "Sans", 20, 27, 6},
      {&SansTypeface, "Sans", 35, 48, 11},   {&SansTypeface, "Sans", 48, 66, 15},
      {&SansTypeface, "Sans", 72, 100, 23},  {&SansTypeface, "Sans", 100, 139, 33},
      {&SerifTypeface, "Serif", 10, 13, 3},  {&SerifTypeface, "Serif", 20, 27, 6},
      {&SerifTypeface, "Serif", 35, 48, 11}, {&SerifTypeface, "Serif", 48, 66, 15},
      {&SerifTypeface, "Serif", 72, 99, 23}, {&SerifTypeface, "Serif", 100, 138, 32},
      {&MonoTypeface, "Mono", 10, 13, 3},    {&MonoTypeface, "Mono", 20, 26, 7},
      {&MonoTypeface, "Mono", 35, 46, 13},   {&MonoTypeface, "Mono", 48, 63, 17},
      {&MonoTypeface, "Mono", 72, 95, 26},   {&MonoTypeface, "Mono", 100, 132, 37},
      // Point size 0, a negative size (truncated toward zero, not down), and sizes whose
      // product leaves 32 bits: 30000 * 91120 = 2733600000.
      {&SansTypeface, "Sans", 0, 0, 0},
      {&SansTypeface, "Sans", -10, -13, -3},
      {&SansTypeface, "Sans", 30000, 41711, 9938},
      {&SansTypeface, "Sans", 2147483647, 2985820160.0f, 711458816.0f},
      {&SansTypeface, "Sans", -2147483647 - 1, -2985820160.0f, -711458816.0f},
  };
  for (const ExtentCase& c : cases) {
    EXPECT_EQ(TextHeight(*c.typeface, c.point_size), c.height) << c.name << " " << c.point_size;
    EXPECT_EQ(TextDepth(*c.typeface, c.point_size), c.depth) << c.name << " " << c.point_size;
  }
}

// The same text and size measure above zero with Sans, so the zeros here come from the record
// alone.
TEST_F(MetricsTest, ARecordNeverLoadedMeasuresNothing) {
  const Typeface never_loaded{};
  EXPECT_EQ(width_of("12:34", never_loaded, 35), 0.0f);
  EXPECT_EQ(TextHeight(never_loaded, 35), 0.0f);
  EXPECT_EQ(TextDepth(never_loaded, 35), 0.0f);
}

TEST_F(MetricsTest, BoundRecordsHaveTablesAndNoPaths) {
  for (const Typeface* t : {&SansTypeface, &SerifTypeface, &MonoTypeface}) {
    EXPECT_EQ(t->glyphCount, 468);
    ASSERT_NE(t->characterMap, nullptr);
    ASSERT_NE(t->glyphAdvances, nullptr);
    // The loop covers every slot of the array, beyond the 468 in use too, so a path created by
    // binding would show up wherever it was stored.
    for (VGPath path : t->glyphPaths) EXPECT_EQ(path, VG_INVALID_HANDLE);
  }
  EXPECT_EQ(SansTypeface.descenderHeight, -21712);
  EXPECT_EQ(SansTypeface.fontHeight, 91120);
}

}  // namespace
