// The ticker band: its rectangle, the clip around the text only, and the text anchor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/overlays.h"
#include "drawkit/drawkit.h"
#include "tests/overlays/recording_kit.h"

namespace {

TEST(RollingText, BandThenClippedTextThenClipOff) {
  struct Case {
    const char* name;
    int32_t x, y, width, size, position;
    const char* text;
    std::vector<std::string> calls;
  } const cases[] = {
      // The worked example: at 35 points the band is 99 high, the baseline 31 above its
      // bottom, and the text starts at scroll_position + 20.
      {"worked example", 0, 0, 800, 35, 100, "Hello",
       {"Fill(0, 0, 0, 0.7)", "Rect(0, 0, 800, 99)", "ClipRect(0, 0, 800, 99)",
        "Fill(255, 255, 255, 1)", "Text(\"Hello\", 120, 31, Sans, 35)", "ClipEnd()"}},
      // ticker_x is not added to the text's position; the band height depends only on
      // the point size, never on the text.
      {"offset band, empty text", 100, 200, 300, 35, -40, "",
       {"Fill(0, 0, 0, 0.7)", "Rect(100, 200, 300, 99)", "ClipRect(100, 200, 300, 99)",
        "Fill(255, 255, 255, 1)", "Text(\"\", -20, 231, Sans, 35)", "ClipEnd()"}},
      // 72 points: th 100, td 23 with our tables, band 163 high, baseline 43 above the
      // bottom.
      {"72 points", 0, 10, 1920, 72, 1900, "News",
       {"Fill(0, 0, 0, 0.7)", "Rect(0, 10, 1920, 163)", "ClipRect(0, 10, 1920, 163)",
        "Fill(255, 255, 255, 1)", "Text(\"News\", 1920, 53, Sans, 72)", "ClipEnd()"}},
      // Point size 0: no height or depth, a 40-pixel band.
      {"size 0", 0, 0, 800, 0, 0, "x",
       {"Fill(0, 0, 0, 0.7)", "Rect(0, 0, 800, 40)", "ClipRect(0, 0, 800, 40)",
        "Fill(255, 255, 255, 1)", "Text(\"x\", 20, 20, Sans, 0)", "ClipEnd()"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit_reset();
    showRollingText(c.x, c.y, c.width, c.size, c.position, c.text);
    EXPECT_EQ(kit_call_strings(), c.calls);
  }
}

// Values a command can carry at the ends of int32: every sum is formed wide and saturated
// where it is handed on, so no value wraps to the other end (and UBSan sees no overflow).
TEST(RollingText, ExtremeValuesSaturate) {
  kit_reset();
  showRollingText(2147483646, 2147483646, 2147483646, 35, 2147483646, "Hello");
  ASSERT_EQ(kit_call_count(), 6);
  EXPECT_EQ(kit_call_string(2), "ClipRect(2147483646, 2147483646, 2147483646, 99)");
  EXPECT_EQ(kit_call(4).args[0], double(float(INT32_MAX)));  // scroll_position + 20
  EXPECT_EQ(kit_call(4).args[1], double(float(INT32_MAX)));  // ticker_y + td + 20

  kit_reset();
  showRollingText(-2147483646, -2147483646, -2147483646, 35, -2147483646, "Hello");
  ASSERT_EQ(kit_call_count(), 6);
  EXPECT_EQ(kit_call(4).args[0], double(float(-2147483626)));
  EXPECT_EQ(kit_call(4).args[1], double(float(-2147483615)));

  // Point sizes at both ends, where the metrics may be huge: the band height saturates
  // instead of wrapping, so a huge size still gives a tall band and a huge negative one
  // a band below 40.
  for (int32_t size : {2147483646, -2147483646, 23400, -23400}) {
    SCOPED_TRACE(size);
    kit_reset();
    showRollingText(0, 0, 800, size, 0, "Hello");
    ASSERT_EQ(kit_call_count(), 6);
    const double height = kit_call(2).args[3];
    if (size > 0) {
      EXPECT_GT(height, 40.0);
    } else {
      EXPECT_LT(height, 40.0);
    }
  }
}

}  // namespace
