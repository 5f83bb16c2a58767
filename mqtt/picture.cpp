// A JSON picture turned into its protocol line: the rules are docs/pictures.md's, and
// tests/pictures/cases.json holds this code to them case by case. The faults are looked
// for in the order those rules give, so that the first one found is the one they name.
#include "mqtt/picture.h"

#include <cstring>
#include <memory>

#include "app/command.h"

namespace {

using nlohmann::json;

constexpr int64_t kInt32Max = 2147483647;
// Both limits are themselves refused, so the range that passes is -2147483646 - 1 to 2147483646.
constexpr int64_t kInt32Min = -2147483647 - 1;

// Carries the first fault out of the nested checks; the default, with found false, means that
// nothing has been refused so far.
struct Fault {
  bool found = false;
  Refusal refusal;
};

void fault(Fault* f, const std::string& key, const std::string& reason, bool has_code = false,
           int32_t code = 0) {
  // A later report never replaces an earlier one, so the order in which the checks run decides
  // which fault the sender is told about.
  if (f->found) return;
  f->found = true;
  f->refusal = Refusal{key, reason, has_code, code};
}

// The first key of `object` (in byte order, which is nlohmann's object order) that is not
// one of `known`; "" when there is none.
std::string unknown_key(const json& object, std::initializer_list<const char*> known) {
  for (const auto& item : object.items()) {
    bool ok = false;
    for (const char* k : known) ok = ok || item.key() == k;
    if (!ok) return item.key();
  }
  return "";
}

// A text: one line of characters up to U+FFFF, at most `field_bytes` bytes of UTF-8.
// The JSON reader has already refused ill-formed UTF-8. Returns its length in characters.
bool check_text(const json& object, const std::string& path, int32_t field_bytes, Fault* f,
                std::string* text, int32_t* characters) {
  // On success *text and *characters are both set. On failure *text may already hold the refused
  // string while *characters is untouched, so callers must go by the returned value.
  const auto it = object.find("text");
  if (it == object.end()) {
    fault(f, path, "a text is required");
    return false;
  }
  if (!it->is_string()) {
    fault(f, path, "must be a string");
    return false;
  }
  *text = it->get<std::string>();
  if (text->empty()) {
    fault(f, path, "must not be empty");
    return false;
  }
  // Counts characters by skipping UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 & C0 is C0
  // and is counted, A9 & C0 is 80 and is not, giving one character in two bytes.
  int32_t count = 0;
  for (const char c : *text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      fault(f, path, "must be one line without control characters (tab, line feed, NUL ...)");
      return false;
    }
    // In well-formed UTF-8 a byte of F0 or more opens a four-byte sequence, which is where U+10000
    // begins; three-byte sequences open with EF at most.
    if (byte >= 0xF0) {
      fault(f, path, "characters beyond U+FFFF (most emoji) cannot be drawn");
      return false;
    }
    if ((byte & 0xC0) != 0x80) ++count;
  }
  // The limit is in bytes while the count sent in the line is in characters, so the two are kept
  // apart: 100 letters "é" count as 100 but take 200 bytes of the field.
  if (text->size() > static_cast<size_t>(field_bytes)) {
    fault(f, path, "is " + std::to_string(text->size()) + " bytes of UTF-8, more than the " +
                       std::to_string(field_bytes) + " its field holds");
    return false;
  }
  *characters = count;
  return true;
}

// One of a few words; `fallback` when absent.
bool check_word(const json& object, const char* name, const std::string& path,
                std::initializer_list<const char*> words, const char* fallback, Fault* f,
                int32_t* index, std::string* word) {
  // The fallback goes through the same search as a given word, so it must be one of `words`;
  // otherwise an absent key would be refused.
  const auto it = object.find(name);
  if (it == object.end()) {
    *word = fallback;
  } else if (!it->is_string()) {
    fault(f, path, "must be a string");
    return false;
  } else {
    *word = it->get<std::string>();
  }
  // The position in `words` becomes the number in the protocol line, so reordering a caller's list
  // changes what is sent. An absent "h" falls back to "centre", found at index 1 of left, centre,
  // right.
  int32_t i = 0;
  for (const char* w : words) {
    if (*word == w) {
      *index = i;
      return true;
    }
    ++i;
  }
  std::string list;
  for (const char* w : words) list += (list.empty() ? "" : ", ") + std::string(w);
  fault(f, path, "'" + *word + "' is not one of " + list);
  return false;
}

// A JSON integer (not a fraction, string or boolean), or `fallback` when absent. Integers
// beyond 64 bits reach us as fraction numbers and are refused by type, as the rules say.
bool check_integer(const json& object, const char* name, const std::string& path, int64_t fallback,
                   Fault* f, int64_t* value, bool* beyond_32_bits) {
  *beyond_32_bits = false;
  const auto it = object.find(name);
  if (it == object.end()) {
    *value = fallback;
    return true;
  }
  // Unsigned comes first because is_number_integer is true for unsigned values too, and reading
  // one above the signed 64-bit range as int64_t would turn it negative. Here such a value is
  // clamped instead: 5000000000 gives 2147483647 with *beyond_32_bits set.
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    *beyond_32_bits = u >= static_cast<uint64_t>(kInt32Max);
    *value = *beyond_32_bits ? kInt32Max : static_cast<int64_t>(u);
    return true;
  }
  // Parsed negative numbers arrive here, since the JSON reader stores non-negative ones as
  // unsigned. The value is not clamped, so a caller must look at *beyond_32_bits or apply a range
  // of its own.
  if (it->is_number_integer()) {
    *value = it->get<int64_t>();
    *beyond_32_bits = *value >= kInt32Max || *value <= kInt32Min;
    return true;
  }
  fault(f, path, "must be an integer");
  return false;
}

void refuse_extremes(Fault* f, const std::string& path) {
  fault(f, path, "at or beyond the 32-bit limits the protocol refuses", true, -6);
}

}  // namespace

int32_t check_line(const std::string& line, bool* whole) {
  // The parser's buffer is a read's: 8192 bytes and a NUL; the command is big enough to
  // keep off the stack of the network thread.
  char chunk[8193];
  // A longer line is cut to fit the buffer, and the length comparison below then makes *whole
  // false. The result alone therefore does not show that the full line was accepted; callers need
  // both.
  const size_t n = line.size() < 8192 ? line.size() : 8192;
  std::memcpy(chunk, line.data(), n);
  chunk[n] = '\0';
  auto command = std::make_unique<DisplayCommand>();
  int32_t end = 0;
  const int32_t result = parse_input_ending(chunk, command.get(), &end);
  *whole = n == line.size() && static_cast<size_t>(end) == line.size() &&
           std::memchr(line.data(), '\0', line.size()) == nullptr;
  return result;
}

// Builds the line and the normalised picture side by side, and sets ok only at the very end for
// overlays. Unknown top-level keys are refused before any overlay is looked at, then "off" is
// handled, then emergency, clock and ticker in that order.
Translation translate_picture(const json& picture) {
  Translation t;
  Fault f;
  if (!picture.is_object()) {
    t.refusal = Refusal{"", "a picture is a JSON object", false, 0};
    return t;
  }
  const std::string unknown = unknown_key(picture, {"emergency", "clock", "ticker", "off"});
  if (!unknown.empty()) {
    t.refusal = Refusal{unknown, "unknown key", false, 0};
    return t;
  }
  if (picture.contains("off")) {
    const json& off = picture["off"];
    if (!off.is_boolean()) {
      t.refusal = Refusal{"off", "must be true or false", false, 0};
    } else if (picture.size() != 1) {
      // The size test counts every key left in the object, which works because read_message has
      // already removed "at".
      t.refusal = Refusal{"off", "stands alone: no overlay beside it", false, 0};
    } else {
      t.ok = true;
      // These two fixed lines return without going through check_line. The bridge compares against
      // the same strings to tell a switch from a picture.
      t.line = off.get<bool>() ? "80" : "81";
      t.picture = {{"off", off.get<bool>()}};
    }
    return t;
  }

  std::string numbers;  // the tokens after the switches
  std::string texts;    // the text part, after the one space
  json normal = json::object();
  // The emergency switch is inverted: 1 means absent and 0 present, unlike the other two. An empty
  // picture {} thus becomes "1 0 0", with no numbers or text after it.
  int32_t e_switch = 1;
  int32_t c_switch = 0;
  int32_t t_switch = 0;
  if (picture.contains("emergency")) {
    const json& e = picture["emergency"];
    std::string text;
    int32_t characters = 0;
    int32_t h = 0;
    int32_t v = 0;
    std::string h_word;
    std::string v_word;
    if (!e.is_object()) {
      fault(&f, "emergency", "must be an object");
    } else if (const std::string k = unknown_key(e, {"text", "h", "v"}); !k.empty()) {
      fault(&f, "emergency." + k, "unknown key");
    } else if (check_text(e, "emergency.text", kEmergencyTextSize - 1, &f, &text, &characters) &&
               check_word(e, "h", "emergency.h", {"left", "centre", "right"}, "centre", &f, &h, &h_word) &&
               check_word(e, "v", "emergency.v", {"top", "middle", "bottom"}, "middle", &f, &v, &v_word)) {
      // Reached only when the text and both words passed, so a refused overlay adds no tokens.
      // {"text": "Fire"} adds " 4 1 1": four characters, centre, middle.
      e_switch = 0;
      numbers += " " + std::to_string(characters) + " " + std::to_string(h) + " " + std::to_string(v);
      texts = text;
      // The words are stored with their defaults filled in, so the published state names the
      // position even when the sender left it out.
      normal["emergency"] = {{"text", text}, {"h", h_word}, {"v", v_word}};
    }
  }
  if (!f.found && picture.contains("clock")) {
    const json& c = picture["clock"];
    int32_t corner = 0;
    std::string corner_word;
    int64_t hours = 0;
    bool beyond = false;
    if (!c.is_object()) {
      fault(&f, "clock", "must be an object");
    } else if (const std::string k = unknown_key(c, {"corner", "hours"}); !k.empty()) {
      fault(&f, "clock." + k, "unknown key");
    } else if (check_word(c, "corner", "clock.corner", {"top-right", "bottom-right"}, "top-right", &f,
                          &corner, &corner_word) &&
               check_integer(c, "hours", "clock.hours", 24, &f, &hours, &beyond)) {
      if (hours != 12 && hours != 24) {
        fault(&f, "clock.hours", "must be 12 or 24");
      } else {
        // 0 is kept for "no clock", so the corner index moves up by one: top-right is 1 and
        // bottom-right 2. A bottom-right clock with 12 hours alone gives "1 2 0 1".
        c_switch = corner + 1;
        numbers += hours == 12 ? " 1" : " 0";
        normal["clock"] = {{"corner", corner_word}, {"hours", hours}};
      }
    }
  }
  if (!f.found && picture.contains("ticker")) {
    const json& k = picture["ticker"];
    std::string text;
    int32_t characters = 0;
    int64_t x = 0, y = 0, width = 0, speed = 0, size = 0;
    bool x_beyond = false, y_beyond = false, width_beyond = false, speed_beyond = false,
         size_beyond = false;
    int32_t direction = 0;
    std::string direction_word;
    // An empty branch in this chain means that the check in its condition has failed and recorded
    // the fault itself. The chain stops there, and the last else is reached only when every value
    // is valid.
    if (!k.is_object()) {
      fault(&f, "ticker", "must be an object");
    } else if (const std::string u =
                   unknown_key(k, {"text", "x", "y", "width", "speed", "direction", "size"});
               !u.empty()) {
      fault(&f, "ticker." + u, "unknown key");
    } else if (!check_text(k, "ticker.text", kTickerTextSize - 1, &f, &text, &characters)) {
    } else if (!check_integer(k, "x", "ticker.x", 0, &f, &x, &x_beyond)) {
    } else if (x_beyond) {
      refuse_extremes(&f, "ticker.x");
    } else if (!check_integer(k, "y", "ticker.y", 0, &f, &y, &y_beyond)) {
    } else if (y_beyond) {
      refuse_extremes(&f, "ticker.y");
    } else if (!check_integer(k, "width", "ticker.width", 0, &f, &width, &width_beyond)) {
    } else if (width_beyond) {
      refuse_extremes(&f, "ticker.width");
    } else if (width < 0) {
      fault(&f, "ticker.width", "must be 0 (the screen's width) or more");
    } else if (!check_integer(k, "speed", "ticker.speed", 2, &f, &speed, &speed_beyond)) {
    } else if (speed < 1 || speed > 3) {
      // speed_beyond needs no test of its own: a huge positive value was clamped to 2147483647 and
      // a huge negative one is below 1, so both fall outside the range. The same holds for size.
      fault(&f, "ticker.speed", "must be 1, 2 or 3", true, -6);
    } else if (!check_word(k, "direction", "ticker.direction", {"left", "right"}, "left", &f,
                           &direction, &direction_word)) {
    } else if (!check_integer(k, "size", "ticker.size", 30, &f, &size, &size_beyond)) {
    } else if (size < 1 || size > 1000) {
      fault(&f, "ticker.size", "must be 1 to 1000 points");
    } else {
      t_switch = 1;
      // The token order is fixed: characters, x, y, width, speed, direction, size. {"text": "Hi"}
      // with all defaults adds " 2 0 0 0 2 0 30".
      numbers += " " + std::to_string(characters) + " " + std::to_string(x) + " " + std::to_string(y) +
                 " " + std::to_string(width) + " " + std::to_string(speed) + " " +
                 std::to_string(direction) + " " + std::to_string(size);
      // A text may contain spaces, so the joining space cannot mark where the emergency text ends;
      // the line carries each text's character count ahead of them.
      texts += (texts.empty() ? "" : " ") + text;
      normal["ticker"] = {{"text", text},   {"x", x},         {"y", y},
                          {"width", width}, {"speed", speed}, {"direction", direction_word},
                          {"size", size}};
    }
  }
  if (f.found) {
    t.refusal = f.refusal;
    return t;
  }
  // Emergency "Go now" with ticker "Hi", otherwise defaults, gives "0 0 1 6 1 1 2 0 0 0 2 0 30 Go
  // now Hi".
  std::string line = std::to_string(e_switch) + " " + std::to_string(c_switch) + " " +
                     std::to_string(t_switch) + numbers;
  // A clock alone gets no trailing space.
  if (e_switch == 0 || t_switch == 1) line += " " + texts;
  if (line.size() > kMaxLineBytes) {
    t.refusal = Refusal{"", "the line would be " + std::to_string(line.size()) +
                                " bytes; with its line feed it must fit in one read of 8192",
                        false, 0};
    return t;
  }
  // The program's own parser has the last word: what it refuses is never sent.
  bool whole = false;
  const int32_t result = check_line(line, &whole);
  if (result != kResultAccepted || !whole) {
    // Only a negative result is passed on as a code; a line refused because it was not consumed
    // whole has none.
    t.refusal = Refusal{"", "lanternboard's parser refuses the line", result < 0, result};
    return t;
  }
  t.ok = true;
  t.line = line;
  t.picture = normal;
  return t;
}

Message read_message(const void* payload, size_t bytes) {
  Message m;
  Translation& t = m.translation;
  // Size is checked before parsing, so an oversized payload costs no JSON work.
  if (bytes > kMaxMessageBytes) {
    t.refusal = Refusal{"", "the message is " + std::to_string(bytes) + " bytes, more than the " +
                                std::to_string(kMaxMessageBytes) + " a picture may take",
                        false, 0};
    return m;
  }
  const char* text = static_cast<const char*>(payload);
  // With exceptions turned off, bad input comes back as a discarded value, and nothing is thrown
  // through libmosquitto's callback. An empty payload ends up here as "not JSON" too.
  json message = json::parse(text, text + bytes, nullptr, false);
  if (message.is_discarded()) {
    t.refusal = Refusal{"", "not JSON (or not UTF-8)", false, 0};
    return m;
  }
  if (message.is_object() && message.contains("at")) {
    const json& at = message["at"];
    // is_number_integer also accepts unsigned values; one above the signed 64-bit range turns
    // negative in the conversion and is refused by the same test.
    if (!at.is_number_integer() || at.get<int64_t>() < 0) {
      t.refusal = Refusal{"at", "must be an integer: milliseconds since 1970-01-01 UTC", false, 0};
      return m;
    }
    m.has_at = true;
    // Read before the erase, which ends the life of the value `at` refers to. Removing the key
    // lets the rest be judged as a bare picture or a lone "raw".
    m.at_ms = at.get<int64_t>();
    message.erase("at");
  }
  if (message.is_object() && message.contains("raw")) {
    const json& raw = message["raw"];
    if (message.size() != 1) {
      t.refusal = Refusal{"raw", "stands alone: no picture keys beside it", false, 0};
    } else if (!raw.is_string()) {
      t.refusal = Refusal{"raw", "must be a string: one protocol line", false, 0};
    } else {
      const std::string line = raw.get<std::string>();
      bool whole = false;
      // An overlong line skips the parser; the 0 is never reported, because the length is tested
      // first below.
      const int32_t result = line.size() > kMaxLineBytes ? 0 : check_line(line, &whole);
      if (line.size() > kMaxLineBytes) {
        t.refusal = Refusal{"raw", "longer than the 8191 bytes a line may have", false, 0};
      } else if (line.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
        // The set is built with an explicit length of 3, since a plain C string would end before
        // its NUL.
        t.refusal = Refusal{"raw", "one line: no line feed, carriage return or NUL", false, 0};
      } else if (result < 0) {
        // Unlike a translated picture, a raw line passes with any result that is not negative, not
        // just kResultAccepted.
        t.refusal = Refusal{"raw", "lanternboard's parser refuses the line", true, result};
      } else if (!whole) {
        t.refusal = Refusal{"raw", "bytes after the command would be ignored", false, 0};
      } else {
        t.ok = true;
        t.line = line;
        t.picture = {{"raw", line}};
      }
    }
    return m;
  }
  // Replaces the translation alone, so has_at and at_ms survive for ranking the message.
  m.translation = translate_picture(message);
  return m;
}
