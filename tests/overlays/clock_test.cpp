// The clock: the 12/24-hour text through an injected time source, and the box in either
// corner of the 800 x 480 surface of the worked example.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app/overlays.h"
#include "tests/overlays/recording_kit.h"

namespace {

int32_t fake_hour = 0;
int32_t fake_minute = 0;

bool fake_clock(int32_t* hour24, int32_t* minute) {
  *hour24 = fake_hour;
  *minute = fake_minute;
  return true;
}

bool no_clock(int32_t*, int32_t*) { return false; }

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_reset();
    set_clock_source(fake_clock);
  }
  void TearDown() override { set_clock_source(nullptr); }
};

TEST_F(ClockTest, HoursInTwelveAndTwentyFourHourForm) {
  struct Case {
    int32_t hour, minute;
    const char* twelve;      // clock_format 1
    const char* twenty_four; // any other clock_format
  } const cases[] = {
      {0, 7, "12:07", "00:07"},   {9, 30, "09:30", "09:30"},  {12, 30, "12:30", "12:30"},
      {13, 5, "01:05", "13:05"},  {23, 59, "11:59", "23:59"}, {11, 0, "11:00", "11:00"},
  };
  for (const Case& c : cases) {
    fake_hour = c.hour;
    fake_minute = c.minute;
    for (int32_t format : {1, 0, 2, -1, 12, 24}) {
      SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.minute) + " format " +
                   std::to_string(format));
      kit_reset();
      showClock(800, 480, 1, format);
      ASSERT_EQ(kit_call_count(), 4);
      EXPECT_STREQ(kit_call(3).text, format == 1 ? c.twelve : c.twenty_four);
    }
  }
}

TEST_F(ClockTest, BoxAndTextInEitherCorner) {
  // Every time text measures 133.958740234375 at 35 points: tw = 138, the box 148 x 69.
  struct Case {
    int32_t position;
    const char* box;
    const char* text;
  } const cases[] = {
      {1, "Roundrect(652, 411, 148, 69, 10, 10)", "TextEnd(\"12:34\", 795, 427, Sans, 35)"},
      {2, "Roundrect(652, 0, 148, 69, 10, 10)", "TextEnd(\"12:34\", 795, 16, Sans, 35)"},
      // Any position but 1 is the bottom corner.
      {3, "Roundrect(652, 0, 148, 69, 10, 10)", "TextEnd(\"12:34\", 795, 16, Sans, 35)"},
      {-1, "Roundrect(652, 0, 148, 69, 10, 10)", "TextEnd(\"12:34\", 795, 16, Sans, 35)"},
  };
  fake_hour = 12;
  fake_minute = 34;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    kit_reset();
    showClock(800, 480, c.position, 0);
    const std::vector<std::string> expected = {"Fill(51, 51, 51, 0.9)", c.box,
                                               "Fill(255, 255, 255, 1)", c.text};
    EXPECT_EQ(kit_call_strings(), expected);
  }
}

TEST_F(ClockTest, SameBoxForEveryTimeOnAnOddSurface) {
  // The box's right edge stays on W, also for odd sizes; every digit has the same advance.
  for (int32_t hour : {0, 10, 19, 23}) {
    fake_hour = hour;
    fake_minute = hour * 2;
    kit_reset();
    showClock(1921, 1081, 1, 0);
    ASSERT_EQ(kit_call_count(), 4);
    EXPECT_EQ(kit_call_string(1), "Roundrect(1773, 1012, 148, 69, 10, 10)");
    EXPECT_EQ(kit_call(3).args[0], 1916.0);
  }
}

TEST_F(ClockTest, NoLocalTimeDrawsNothingThatFrame) {
  set_clock_source(no_clock);
  int32_t hour = -5;
  int32_t minute = -5;
  EXPECT_FALSE(getClock(0, &hour, &minute));
  showClock(800, 480, 1, 0);
  EXPECT_EQ(kit_call_count(), 0);
  // The next frame with a time draws again.
  set_clock_source(fake_clock);
  showClock(800, 480, 1, 0);
  EXPECT_EQ(kit_call_count(), 4);
}

TEST_F(ClockTest, DefaultSourceReadsTheSystemClock) {
  set_clock_source(nullptr);
  int32_t hour = -1;
  int32_t minute = -1;
  ASSERT_TRUE(getClock(0, &hour, &minute));
  EXPECT_GE(hour, 0);
  EXPECT_LE(hour, 23);
  EXPECT_GE(minute, 0);
  EXPECT_LE(minute, 59);
  ASSERT_TRUE(getClock(1, &hour, &minute));
  EXPECT_GE(hour, 1);
  EXPECT_LE(hour, 12);
}

// 32-bit ARM builds get a 64-bit time_t: the clock keeps going past January 2038.
TEST_F(ClockTest, TimesAfter2038ShowTheirHourAndMinute) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz != nullptr ? old_tz : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  struct Case {
    int64_t seconds;
    int32_t hour, minute;
  };
  const Case cases[] = {
      {2147483647, 3, 14},  // the last second a 32-bit time_t holds: 2038-01-19 03:14:07
      {2147483648, 3, 14},  // one second later
      {2214131696, 12, 34},  // 2040-02-29 12:34:56
  };
  for (const Case& c : cases) {
    int32_t hour = -1, minute = -1;
    ASSERT_TRUE(local_clock_at(c.seconds, &hour, &minute)) << c.seconds;
    EXPECT_EQ(hour, c.hour) << c.seconds;
    EXPECT_EQ(minute, c.minute) << c.seconds;
  }
  if (old_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
