// The bridge's translation against the table of cases the Python library runs too
// (tests/pictures/cases.json): the same line for every picture it accepts, and the same key
// and code for every one it refuses. Then the bridge's own message forms around it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "mqtt/picture.h"

namespace {

using nlohmann::json;

// Checks the translation of pictures at two levels. A shared JSON table and a test of the defaults
// call translate_picture with parsed JSON, and a table written here calls read_message with raw
// payload bytes. An accepted input is judged by its line, a refused one by its key and by its code
// if it has one. The expectations mostly do not stop a test, so one run reports every failing case
// by its name.
json cases() {
  std::ifstream in(LB_PICTURE_CASES);
  std::stringstream text;
  text << in.rdbuf();
  // If the table cannot be opened, the text stays empty and parse throws, so a missing table fails
  // the test instead of passing with no cases.
  return json::parse(text.str());
}

TEST(PictureTable, EveryCaseGivesItsLineOrItsRefusal) {
  const json table = cases();
  ASSERT_TRUE(table.is_array());
  // A table cut short would otherwise let the loop pass after checking almost nothing.
  ASSERT_GT(table.size(), 50u);
  for (const json& c : table) {
    const std::string name = c["name"];
    const Translation t = translate_picture(c["picture"]);
    if (c.contains("line")) {
      EXPECT_TRUE(t.ok) << name << ": refused at '" << t.refusal.key << "': " << t.refusal.reason;
      EXPECT_EQ(t.line, c["line"].get<std::string>()) << name;
      // The expectation above does not leave the loop, so a case that was wrongly refused is
      // skipped here, before its picture is translated again.
      if (!t.ok) continue;
      // What the state reports must be a picture that gives the same line again.
      const Translation again = translate_picture(t.picture);
      EXPECT_TRUE(again.ok && again.line == t.line) << name << ": normalised " << t.picture.dump();
    } else {
      // An entry without "line" must have "refused" with both "key" and "code", and a refusal
      // without a code says null. The table is const, and looking up an absent key in a const json
      // object is undefined.
      const json& refused = c["refused"];
      EXPECT_FALSE(t.ok) << name << ": gave '" << t.line << "'";
      EXPECT_EQ(t.refusal.key, refused["key"].get<std::string>()) << name << ": " << t.refusal.reason;
      if (refused["code"].is_null()) {
        EXPECT_FALSE(t.refusal.has_code) << name << ": code " << t.refusal.code;
      } else {
        EXPECT_TRUE(t.refusal.has_code && t.refusal.code == refused["code"].get<int32_t>()) << name;
      }
      EXPECT_FALSE(t.refusal.reason.empty()) << name;
    }
  }
}

TEST(PictureTable, DefaultsAreFilledInTheNormalisedPicture) {
  // Objects compare by key and value, so it does not matter that the input names the ticker before
  // the clock.
  const Translation t = translate_picture(json::parse(R"({"ticker": {"text": "a"}, "clock": {}})"));
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.picture, json::parse(R"({"clock": {"corner": "top-right", "hours": 24},
      "ticker": {"text": "a", "x": 0, "y": 0, "width": 0, "speed": 2, "direction": "left", "size": 30}})"));
}

// The bridge's message around a picture: size, JSON itself, "at", and the raw line form.
TEST(Message, FormsAroundThePicture) {
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
    const char* line_or_key;  // the line when accepted, the refusal's key when not
    bool has_code;
    // Compared only when has_code is true; the other rows put 0 here.
    int32_t code;
  };
  const Case table[] = {
      {"a picture", R"({"clock": {}})", true, "1 1 0 0", false, 0},
      {"a picture with at", R"({"at": 1700000000000, "clock": {}})", true, "1 1 0 0", false, 0},
      {"at as a string", R"({"at": "now", "clock": {}})", false, "at", false, 0},
      {"at negative", R"({"at": -1, "clock": {}})", false, "at", false, 0},
      {"malformed JSON", R"({"clock": )", false, "", false, 0},
      {"not UTF-8", "{\"ticker\": {\"text\": \"\xff\"}}", false, "", false, 0},
      {"a lone surrogate", R"({"ticker": {"text": "\ud800"}})", false, "", false, 0},
      {"empty message", "", false, "", false, 0},
      {"one megabyte", std::string(1 << 20, ' '), false, "", false, 0},
      {"raw line", R"({"raw": "0 2 1 5 2 0 24 11 0 0 0 2 0 30 ALERT Hello world"})", true,
       "0 2 1 5 2 0 24 11 0 0 0 2 0 30 ALERT Hello world", false, 0},
      {"raw off", R"({"raw": "80"})", true, "80", false, 0},
      {"raw with at", R"({"raw": "1 0 0", "at": 5})", true, "1 0 0", false, 0},
      {"raw refused by the parser", R"({"raw": "3 0 0"})", false, "raw", true, -2},
      {"raw speed out of range", R"({"raw": "1 0 1 1 0 0 0 7 0 30 a"})", false, "raw", true, -6},
      {"raw text part missing", R"({"raw": "0 0 0 5 1 1"})", false, "raw", true, -5},
      {"raw shorter than its lengths", R"({"raw": "0 0 0 5 1 1 abc"})", false, "raw", true, -7},
      {"raw with a second command", "{\"raw\": \"1 0 0\\n80\"}", false, "raw", false, 0},
      {"raw with bytes after the command", R"({"raw": "1 1 0 0 junk"})", false, "raw", false, 0},
      {"raw not a string", R"({"raw": 80})", false, "raw", false, 0},
      {"raw beside a picture key", R"({"raw": "80", "clock": {}})", false, "raw", false, 0},
      {"raw longer than a read", "{\"raw\": \"1 0 1 8200 0 0 0 2 0 30 " + std::string(8200, 'a') + "\"}",
       false, "raw", false, 0},
  };
  for (const Case& c : table) {
    const Message m = read_message(c.payload.data(), c.payload.size());
    EXPECT_EQ(m.translation.ok, c.ok) << c.name << ": " << m.translation.refusal.reason;
    if (c.ok) {
      EXPECT_EQ(m.translation.line, c.line_or_key) << c.name;
    } else {
      EXPECT_EQ(m.translation.refusal.key, c.line_or_key) << c.name;
      EXPECT_EQ(m.translation.refusal.has_code, c.has_code) << c.name;
      if (c.has_code) {
        EXPECT_EQ(m.translation.refusal.code, c.code) << c.name;
      }
    }
  }
  const char with_at[] = R"({"at": 1700000000123, "off": true})";
  // The size leaves out the literal's terminating NUL, which is not part of the JSON. The time
  // needs more than 32 bits and ends in 123, so a narrowed or rounded value would show.
  const Message m = read_message(with_at, sizeof with_at - 1);
  EXPECT_TRUE(m.has_at);
  EXPECT_EQ(m.at_ms, 1700000000123);
  EXPECT_EQ(m.translation.picture, json::parse(R"({"off": true})"));
}

}  // namespace
