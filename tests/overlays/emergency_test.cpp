// The emergency box: corners, text anchor and text function for each placement, on the
// 800 x 480 surface of the worked examples unless a case says otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/overlays.h"
#include "drawkit/drawkit.h"
#include "tests/overlays/recording_kit.h"

namespace {

// "Exit now" measures 198.70361328125 at 35 points: tw = 218, the box 258 x 99.
constexpr const char* kMessage = "Exit now";

struct Placement {
  const char* name;
  int32_t width, height, halign, valign;
  const char* text;
  const char* box;     // the Roundrect call
  const char* anchor;  // the text call
};

const Placement kPlacements[] = {
    {"left top", 800, 480, 0, 0, kMessage, "Roundrect(0, 381, 258, 99, 10, 10)",
     "Text(\"Exit now\", 20, 412, Sans, 35)"},
    {"centre middle", 800, 480, 1, 1, kMessage, "Roundrect(271, 161, 258, 99, 10, 10)",
     "TextMid(\"Exit now\", 400, 192, Sans, 35)"},
    {"right bottom", 800, 480, 2, 2, kMessage, "Roundrect(542, 0, 258, 99, 10, 10)",
     "TextEnd(\"Exit now\", 780, 31, Sans, 35)"},
    {"left bottom", 800, 480, 0, 2, kMessage, "Roundrect(0, 0, 258, 99, 10, 10)",
     "Text(\"Exit now\", 20, 31, Sans, 35)"},
    {"right top", 800, 480, 2, 0, kMessage, "Roundrect(542, 381, 258, 99, 10, 10)",
     "TextEnd(\"Exit now\", 780, 412, Sans, 35)"},
    // Codes other than 0 and 2 all mean centre or middle.
    {"3 and -1 are centre, middle", 800, 480, 3, -1, kMessage,
     "Roundrect(271, 161, 258, 99, 10, 10)", "TextMid(\"Exit now\", 400, 192, Sans, 35)"},
    {"-1 and 3 are centre, middle", 800, 480, -1, 3, kMessage,
     "Roundrect(271, 161, 258, 99, 10, 10)", "TextMid(\"Exit now\", 400, 192, Sans, 35)"},
    {"1 and 0: centre top", 800, 480, 1, 0, kMessage, "Roundrect(271, 381, 258, 99, 10, 10)",
     "TextMid(\"Exit now\", 400, 412, Sans, 35)"},
    // The empty message: tw = 20, a box 60 x 99, centred from 370 to 430.
    {"empty, centred", 800, 480, 1, 1, "", "Roundrect(370, 161, 60, 99, 10, 10)",
     "TextMid(\"\", 400, 192, Sans, 35)"},
    {"empty, left top", 800, 480, 0, 0, "", "Roundrect(0, 381, 60, 99, 10, 10)",
     "Text(\"\", 20, 412, Sans, 35)"},
    // Odd sizes: half() truncates, so W = 801 puts the anchor on 400 and the box on
    // half(801 - 218) - 20 = 271; H = 481 gives half(481) = 240 as with 480.
    {"odd width and height, centred", 801, 481, 1, 1, kMessage,
     "Roundrect(271, 161, 258, 99, 10, 10)", "TextMid(\"Exit now\", 400, 192, Sans, 35)"},
    {"odd width, right", 801, 481, 2, 0, kMessage, "Roundrect(543, 382, 258, 99, 10, 10)",
     "TextEnd(\"Exit now\", 781, 413, Sans, 35)"},
    // A line feed adds no width and draws nothing: the same box as without it.
    {"line feed adds nothing", 800, 480, 0, 0, "Exit\n now", "Roundrect(0, 381, 258, 99, 10, 10)",
     "Text(\"Exit\n now\", 20, 412, Sans, 35)"},
};

TEST(EmergencyMessage, EachPlacementGivesItsBoxAnchorAndTextFunction) {
  for (const Placement& p : kPlacements) {
    SCOPED_TRACE(p.name);
    kit_reset();
    showEmergencyMessage(p.width, p.height, p.halign, p.valign, p.text);
    const std::vector<std::string> expected = {"Fill(51, 51, 51, 0.9)", p.box,
                                               "Fill(255, 255, 255, 1)", p.anchor};
    EXPECT_EQ(kit_call_strings(), expected);
  }
}

// A message wider than the surface is neither cut nor scaled: the box runs past both
// edges (centred) or past the left edge (right-aligned). The text is chosen so that it
// measures between 795 and 796 pixels: tw = 815, the box 855 wide.
TEST(EmergencyMessage, WiderThanTheSurfaceRunsPastItsEdges) {
  kit_reset();
  const char* wide = "Evacuate the building now. Use tv";
  ASSERT_EQ(static_cast<int32_t>(TextWidth(wide, SansTypeface, 35) + 20.0f), 815);
  struct Case {
    int32_t halign;
    const char* box;
    const char* anchor;
  } const cases[] = {
      {1, "Roundrect(-27, 161, 855, 99, 10, 10)", "TextMid"},
      {2, "Roundrect(-55, 161, 855, 99, 10, 10)", "TextEnd"},
      {0, "Roundrect(0, 161, 855, 99, 10, 10)", "Text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.halign);
    kit_reset();
    showEmergencyMessage(800, 480, c.halign, 1, wide);
    ASSERT_EQ(kit_call_count(), 4);
    EXPECT_EQ(kit_call_string(1), c.box);
    EXPECT_EQ(kit_call_string(3).substr(0, kit_call_string(3).find('(')), c.anchor);
  }
}

}  // namespace
