// The generated glyph tables: the invariants the loader and the text functions rely on,
// checked per typeface from one table of expectations, and the yardsticks of the data.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "drawkit/fonts/dejavu.h"
#include "vg/vg.h"

namespace {

// One row per typeface. The pointers refer to the generated arrays and own nothing. Rows are
// filled by position, so the field order must match LB_TABLES first and then the literals in
// kTypefaces.
struct Tables {
  const char* name;
  // Indexed by character code 0 to 499; gives a glyph number, or -1 for codes below 32.
  const int16_t* map;
  const int32_t* advances;
  // Counted in points, not array elements: point p has its x at points[2 * p] and its y at
  // points[2 * p + 1].
  const int32_t* point_indices;
  const uint8_t* commands;
  const int32_t* command_indices;
  const int32_t* command_counts;
  const int32_t* points;
  int32_t command_total;  // the header's figures, checked against the data
  int32_t point_total;
  int32_t contour_total;
  int32_t descender_height;
  int32_t font_height;
  // What DejaVu 2.37 gives (Sans matches the older release's totals; Serif and Mono
  // differ by a few segments).
  int32_t expected_commands;
  int32_t expected_points;
  int32_t expected_contours;
  int32_t expected_lowest_y;
  int32_t expected_highest_y;
  // Yardsticks
  int32_t space_advance;
  int32_t digit_advance;
  int32_t colon_advance;
  int32_t top_of_H;
  int32_t top_of_x;
  int32_t box_advance;
  std::vector<int32_t> box_codes;  // codes the font lacks, drawn as its box
};

// Expands ranges whose two ends are both included, so {127, 159} gives 33 codes.
std::vector<int32_t> codes(std::initializer_list<std::pair<int32_t, int32_t>> ranges) {
  std::vector<int32_t> out;
  for (auto [first, last] : ranges)
    for (int32_t c = first; c <= last; ++c) out.push_back(c);
  return out;
}

// Pastes the typeface prefix onto each table name and yields the first thirteen initialisers of
// Tables, from name to font_height, in field order. Swapping two of the same type would still
// compile and compare the wrong data.
#define LB_TABLES(P)                                                                     \
  #P, P##_characterMap, P##_glyphAdvances, P##_glyphPointIndices, P##_glyphInstructions, \
      P##_glyphInstructionIndices, P##_glyphInstructionCounts, P##_glyphPoints,          \
      P##_instructionCount, P##_pointCount, P##_contourCount, P##_descenderHeight,       \
      P##_fontHeight

const Tables kTypefaces[] = {
    {LB_TABLES(DejaVuSans), 11425, 15045, 987, -21712, 91120, 27664, 55376, 29328, 63456,
     47600, 52240, codes({{127, 159}})},
    {LB_TABLES(DejaVuSerif), 13964, 18561, 957, -21424, 90864, 27664, 55376, 29328, 63456,
     45184, 52240, codes({{127, 159}})},
    {LB_TABLES(DejaVuSansMono), 11524, 15250, 945, -24352, 86832, 52400, 52400, 52400, 63456,
     47600, 52400, codes({{127, 159}, {452, 460}, {484, 485}, {497, 499}})},
};

// Number of points a command consumes: a quadratic takes its control point and its end point, and
// CLOSE takes none.
int points_taken(uint8_t command) {
  switch (command) {
    case VG_MOVE_TO_ABS:
    case VG_LINE_TO_ABS:
      return 1;
    case VG_QUAD_TO_ABS:
      return 2;
    default:
      return 0;
  }
}

// Highest y among the glyph's stored points, control points included. A glyph without points gives
// INT32_MIN.
int32_t glyph_top(const Tables& t, int32_t glyph) {
  const int32_t first = t.point_indices[glyph];
  // The index table has no entry after the last glyph, 467, so the point total ends its run.
  const int32_t last = glyph + 1 < 468 ? t.point_indices[glyph + 1] : t.point_total;
  int32_t top = INT32_MIN;
  for (int32_t p = first; p < last; ++p) top = std::max(top, t.points[2 * p + 1]);
  return top;
}

// True when two glyphs have the same commands and the same points.
bool same_outline(const Tables& t, int32_t a, int32_t b) {
  // Equal counts come first because the loop below reads both runs over the length of a's.
  if (t.command_counts[a] != t.command_counts[b]) return false;
  for (int32_t i = 0; i < t.command_counts[a]; ++i)
    if (t.commands[t.command_indices[a] + i] != t.commands[t.command_indices[b] + i]) return false;
  // Only a's point count is needed: the commands are equal by now, and equal commands consume
  // equally many points.
  const int32_t a_end = a + 1 < 468 ? t.point_indices[a + 1] : t.point_total;
  const int32_t n = a_end - t.point_indices[a];
  for (int32_t i = 0; i < 2 * n; ++i)
    if (t.points[2 * t.point_indices[a] + i] != t.points[2 * t.point_indices[b] + i]) return false;
  return true;
}

class TablesTest : public ::testing::TestWithParam<Tables> {};

TEST_P(TablesTest, CharacterMapIsCodeOrderOver32To499) {
  const Tables& t = GetParam();
  for (int32_t code = 0; code < 500; ++code) {
    // The map is a plain shift: code 32 gives glyph 0 and code 499 gives glyph 467, hence the 468
    // glyphs used throughout.
    const int32_t expected = code < 32 ? -1 : code - 32;
    EXPECT_EQ(t.map[code], expected) << "code " << code;
  }
}

// Replays all commands in glyph order with running command and point positions. Each glyph's
// stored indices must equal those positions, which rules out gaps and overlaps between runs.
TEST_P(TablesTest, RunsAreContiguousAndEachContourIsMoveToClose) {
  const Tables& t = GetParam();
  int32_t next_command = 0;
  int32_t next_point = 0;
  int32_t contours = 0;
  for (int32_t g = 0; g < 468; ++g) {
    // Fatal on mismatch, since the rest of the loop reads the tables at these running positions.
    ASSERT_EQ(t.command_indices[g], next_command) << "glyph " << g;
    ASSERT_EQ(t.point_indices[g], next_point) << "glyph " << g;
    bool open = false;
    int32_t contour_start = -1;  // point index of the contour's MOVE
    int32_t last_end = -1;       // point index of the last segment's end point
    for (int32_t i = 0; i < t.command_counts[g]; ++i) {
      const uint8_t c = t.commands[next_command + i];
      ASSERT_TRUE(c == VG_CLOSE_PATH || c == VG_MOVE_TO_ABS || c == VG_LINE_TO_ABS ||
                  c == VG_QUAD_TO_ABS)
          << "glyph " << g << " command " << int{c};
      if (c == VG_MOVE_TO_ABS) {
        ASSERT_FALSE(open) << "glyph " << g << ": MOVE inside an open contour";
        open = true;
        // Taken before next_point moves on, so it names the MOVE's own point.
        contour_start = next_point;
      } else if (c == VG_CLOSE_PATH) {
        ASSERT_TRUE(open) << "glyph " << g << ": CLOSE without a contour";
        // Right after a MOVE last_end equals contour_start; only a line or quadratic pushes it
        // further, so equality means an empty contour.
        ASSERT_GT(last_end, contour_start) << "glyph " << g << ": contour without segments";
        // Every contour returns to its start explicitly before closing.
        EXPECT_EQ(t.points[2 * last_end], t.points[2 * contour_start]) << "glyph " << g;
        EXPECT_EQ(t.points[2 * last_end + 1], t.points[2 * contour_start + 1]) << "glyph " << g;
        open = false;
        ++contours;
      } else {
        ASSERT_TRUE(open) << "glyph " << g << ": segment before MOVE";
      }
      // Advances after the checks above. With a MOVE at point 10, next_point becomes 11; a
      // quadratic then makes it 13 and last_end 12, its end point rather than its control point.
      next_point += points_taken(c);
      if (c != VG_CLOSE_PATH) last_end = next_point - 1;
    }
    EXPECT_FALSE(open) << "glyph " << g << " ends inside a contour";
    next_command += t.command_counts[g];
  }
  // First the walk is held against the header's figures, then those figures against the
  // expectations, so a failure shows which of the two disagrees.
  EXPECT_EQ(next_command, t.command_total);
  EXPECT_EQ(next_point, t.point_total);
  EXPECT_EQ(contours, t.contour_total);
  EXPECT_EQ(t.command_total, t.expected_commands);
  EXPECT_EQ(t.point_total, t.expected_points);
  EXPECT_EQ(t.contour_total, t.expected_contours);
}

TEST_P(TablesTest, StoredValuesAreOnTheRoundingGridAndExtremesMatchTheConstants) {
  const Tables& t = GetParam();
  int32_t lowest = INT32_MAX;
  int32_t highest = INT32_MIN;
  for (int32_t p = 0; p < t.point_total; ++p) {
    // Source points are multiples of 16; implied midpoints of two of them multiples of 8.
    ASSERT_EQ(t.points[2 * p] % 8, 0) << "point " << p;
    ASSERT_EQ(t.points[2 * p + 1] % 8, 0) << "point " << p;
    lowest = std::min(lowest, t.points[2 * p + 1]);
    highest = std::max(highest, t.points[2 * p + 1]);
  }
  // The two height constants must be the exact extremes over all stored points, control points
  // included.
  EXPECT_EQ(lowest, t.descender_height);
  EXPECT_EQ(highest, t.font_height);
  EXPECT_EQ(t.descender_height, t.expected_lowest_y);
  EXPECT_EQ(t.font_height, t.expected_highest_y);
  for (int32_t g = 0; g < 468; ++g) EXPECT_EQ(t.advances[g] % 16, 0) << "glyph " << g;
}

TEST_P(TablesTest, MissingCharactersAreTheBoxAndSpacesAreEmpty) {
  const Tables& t = GetParam();
  // The first missing code supplies the reference box; code 127 gives glyph 95.
  const int32_t box = t.map[t.box_codes.front()];
  // Two closed contours of four lines each give these figures: 2 * 6 commands and 2 * 5 points.
  // The colon has the same counts, so the loop below compares whole outlines.
  EXPECT_EQ(t.command_counts[box], 12);
  EXPECT_EQ(t.point_indices[box + 1] - t.point_indices[box], 10);
  EXPECT_EQ(t.advances[box], t.box_advance);
  std::vector<bool> is_box_code(500, false);
  for (int32_t code : t.box_codes) is_box_code[code] = true;
  for (int32_t code = 32; code < 500; ++code) {
    // Checked in both directions: every listed code must draw the box at its advance, and no other
    // code may.
    EXPECT_EQ(same_outline(t, t.map[code], box) && t.advances[t.map[code]] == t.box_advance,
              is_box_code[code])
        << "code " << code;
  }
  // An empty glyph has a zero-length run, so the next glyph starts at the same indices, yet it
  // still advances the pen.
  for (int32_t code : {32, 160}) {
    const int32_t g = t.map[code];
    EXPECT_EQ(t.command_counts[g], 0) << "code " << code;
    EXPECT_EQ(t.point_indices[g + 1], t.point_indices[g]) << "code " << code;
    EXPECT_EQ(t.command_indices[g + 1], t.command_indices[g]) << "code " << code;
    EXPECT_EQ(t.advances[g], t.space_advance) << "code " << code;
  }
}

TEST_P(TablesTest, Yardsticks) {
  const Tables& t = GetParam();
  // All ten digits share one advance, so changing a digit does not shift the text after it.
  for (int32_t digit = '0'; digit <= '9'; ++digit)
    EXPECT_EQ(t.advances[t.map[digit]], t.digit_advance) << "digit " << char(digit);
  EXPECT_EQ(t.advances[t.map[int{':'}]], t.colon_advance);
  EXPECT_EQ(glyph_top(t, t.map[int{'H'}]), t.top_of_H);
  EXPECT_EQ(glyph_top(t, t.map[int{'x'}]), t.top_of_x);
}

// Becomes part of each test's name, where googletest accepts only letters, digits and underscores;
// the pasted table prefixes qualify.
std::string typeface_name(const ::testing::TestParamInfo<Tables>& param_info) {
  return param_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Typefaces, TablesTest, ::testing::ValuesIn(kTypefaces), typeface_name);

// In DejaVu 2.37 every glyph of the monospaced font is 1233 design units wide (code 307
// included, which older releases made one unit wider).
TEST(MonoTablesTest, EveryAdvanceIs52400) {
  // Starts at 32 because lower codes map to -1, which would index before the advance table.
  for (int32_t code = 32; code < 500; ++code) {
    EXPECT_EQ(DejaVuSansMono_glyphAdvances[DejaVuSansMono_characterMap[code]], 52400)
        << "code " << code;
  }
}

// The colon of the Sans typeface in full: two squares, each MOVE, four LINEs back to the
// start, CLOSE.
TEST(SansTablesTest, ColonOutline) {
  const int32_t g = DejaVuSans_characterMap[58];
  // Code 58 less 32. The expectations below hold for this glyph alone, so a mismatch ends the
  // test.
  ASSERT_EQ(g, 26);
  const uint8_t expected_commands[] = {2, 4, 4, 4, 4, 0, 2, 4, 4, 4, 4, 0};
  ASSERT_EQ(DejaVuSans_glyphInstructionCounts[g], 12);
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(DejaVuSans_glyphInstructions[DejaVuSans_glyphInstructionIndices[g] + i],
              expected_commands[i])
        << "command " << i;
  // Pairs of x and y, five per contour, the fifth repeating the first: the lower contour begins
  // and ends at (10208, 10800), the upper at (10208, 45008).
  const int32_t expected_points[] = {10208, 10800, 19168, 10800, 19168, 0,     10208,
                                     0,     10208, 10800, 10208, 45008, 19168, 45008,
                                     19168, 34208, 10208, 34208, 10208, 45008};
  // Ten points are the twenty values compared below.
  ASSERT_EQ(DejaVuSans_glyphPointIndices[g + 1] - DejaVuSans_glyphPointIndices[g], 10);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(DejaVuSans_glyphPoints[2 * DejaVuSans_glyphPointIndices[g] + i], expected_points[i])
        << "value " << i;
  EXPECT_EQ(DejaVuSans_glyphAdvances[g], 29328);
}

}  // namespace
