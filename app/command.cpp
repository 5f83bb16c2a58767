// parse_input: checks one chunk from standard input against the command grammar and
// writes what it asks for into the caller's DisplayCommand.
//
// The chunk is a NUL-terminated string; its end is the first NUL. Nothing here reads or
// writes past that NUL or past a text field: the texts are cut at whole characters where
// the chunk or the field runs out. The chunk itself is left as it came (no splitting).
#include "app/command.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int32_t kMaxNumbers = 11;  // 3 emergency + 1 clock + 7 ticker

struct Token {
  const char* begin;
  const char* end;  // one past the last byte; *end is a space or the chunk's NUL
};

// Only the space separates tokens: a tab, CR or LF belongs to the token it touches.
bool next_token(const char** cursor, Token* token) {
  const char* p = *cursor;
  while (*p == ' ') ++p;
  if (*p == '\0') {
    *cursor = p;
    return false;
  }
  token->begin = p;
  while (*p != ' ' && *p != '\0') ++p;
  token->end = p;
  *cursor = p;
  return true;
}

// Leading white space, an optional sign, decimal digits; the number ends at the first
// non-digit and the rest of the token is ignored. No digits reads as 0. Values beyond the
// 32-bit range saturate to its ends. *stop is where the reading ended: just after the
// digits, or where digits were looked for when there are none.
int32_t read_number(const Token& token, const char** stop) {
  const char* p = token.begin;
  while (p < token.end && is_number_space(*p)) ++p;
  bool negative = false;
  if (p < token.end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  // Accumulated as a magnitude that stops growing once past the range, so no overflow.
  constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;
  int64_t magnitude = 0;
  for (; p < token.end && *p >= '0' && *p <= '9'; ++p) {
    if (magnitude <= kLimit) magnitude = magnitude * 10 + (*p - '0');
  }
  *stop = p;
  if (negative) return magnitude >= kLimit ? INT32_MIN : static_cast<int32_t>(-magnitude);
  return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

// Bytes of a character by its lead byte alone; continuation bytes are not examined, so a
// stray continuation byte counts as the start of a two-byte character.
int32_t lead_size(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The walk shared by u8_byte_len and the field copies: up to `count` characters, stopping
// at the NUL, before a character the NUL cuts off, and before one that would end beyond
// `max_bytes`.
int32_t whole_characters(const char* text, int32_t count, int32_t max_bytes) {
  int32_t offset = 0;
  for (int32_t i = 0; i < count; ++i) {
    const auto lead = static_cast<unsigned char>(text[offset]);
    if (lead == 0) break;
    const int32_t size = lead_size(lead);
    if (size > max_bytes - offset) break;
    bool cut = false;
    for (int32_t k = 1; k < size; ++k) cut = cut || text[offset + k] == '\0';
    if (cut) break;
    offset += size;
  }
  return offset;
}

// Copies the first `count` characters at `text` (at most `length` bytes of it) into a
// cleared field, keeping only whole characters that fit before the field's NUL.
void store_text(char* field, int32_t field_size, const char* text, int32_t length) {
  const int32_t n = whole_characters(text, INT32_MAX, length < field_size - 1 ? length : field_size - 1);
  std::memcpy(field, text, static_cast<size_t>(n));
}

}  // namespace

bool is_number_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int32_t u8_byte_len(const char* text, int32_t count) {
  return whole_characters(text, count, INT32_MAX);
}

int32_t parse_input(char* chunk, DisplayCommand* command) {
  int32_t end = 0;
  return parse_input_ending(chunk, command, &end);
}

int32_t parse_input_ending(char* chunk, DisplayCommand* command, int32_t* end) {
  const char* cursor = chunk;
  const char* stop = chunk;  // where the parse is; what ends the command
  // Every return goes through here. A rejected command takes the rest of its line.
  auto ended = [&](int32_t result) {
    const char* e = stop;
    if (result < 0) {
      while (*e != '\0' && *e != '\n') ++e;
    }
    *end = static_cast<int32_t>(e - chunk);
    return result;
  };
  Token token;

  if (!next_token(&cursor, &token)) return ended(-5);
  const int32_t first = read_number(token, &stop);
  if (first == kResultSurfaceOff || first == kResultSurfaceOn) return ended(first);
  if (first != 0 && first != 1) return ended(-2);
  command->emergency_hidden = first;

  stop = cursor;
  if (!next_token(&cursor, &token)) return ended(-5);
  const int32_t second = read_number(token, &stop);
  if (second < 0 || second > 2) return ended(-3);
  command->clock_position = second;

  stop = cursor;
  if (!next_token(&cursor, &token)) return ended(-5);
  const int32_t third = read_number(token, &stop);
  if (third != 0 && third != 1) return ended(-4);
  command->ticker_enabled = third;

  const bool emergency = command->emergency_hidden == 0;
  const bool clock = command->clock_position != 0;
  const bool ticker = command->ticker_enabled == 1;
  const int32_t needed = (emergency ? 3 : 0) + (clock ? 1 : 0) + (ticker ? 7 : 0);

  // All the needed tokens must be there before any number is read.
  Token numbers[kMaxNumbers];
  for (int32_t i = 0; i < needed; ++i) {
    if (!next_token(&cursor, &numbers[i])) {
      stop = cursor;
      return ended(-5);
    }
  }

  // Each number is stored as it is read; the extremes of the range (which include every
  // value beyond it) reject the command, leaving the numbers stored before them.
  int32_t values[kMaxNumbers];
  const char* stops[kMaxNumbers];
  for (int32_t i = 0; i < needed; ++i) {
    values[i] = read_number(numbers[i], &stops[i]);
  }
  int32_t next = 0;
  auto take = [&](int32_t* field) {
    stop = stops[next];
    const int32_t v = values[next++];
    if (v == INT32_MAX || v == INT32_MIN) return false;
    *field = v;
    return true;
  };
  int32_t emergency_length = 0;
  int32_t ticker_length = 0;
  if (emergency) {
    if (!take(&emergency_length) || !take(&command->emergency_halign) ||
        !take(&command->emergency_valign)) {
      return ended(-6);
    }
  }
  if (clock && !take(&command->clock_format)) return ended(-6);
  if (ticker) {
    if (!take(&ticker_length) || !take(&command->ticker_x) || !take(&command->ticker_y) ||
        !take(&command->ticker_width)) {
      return ended(-6);
    }
    // The speed indexes a table of three steps: anything else is refused here rather
    // than read past the table later.
    const int32_t speed = values[next];
    if (speed < 1 || speed > 3) {
      stop = stops[next];
      return ended(-6);
    }
    if (!take(&command->ticker_speed) || !take(&command->ticker_direction) ||
        !take(&command->ticker_size)) {
      return ended(-6);
    }
  }

  // The text part: every byte after the one space that ends the last number token. Only
  // a command that shows the emergency message or the ticker has one.
  const char* text_part = "";
  if (emergency || ticker) {
    const char* last_end = numbers[needed - 1].end;
    if (*last_end == '\0' || last_end[1] == '\0') {
      stop = *last_end == '\0' ? last_end : last_end + 1;
      return ended(-5);
    }
    text_part = last_end + 1;
    stop = text_part;
    const auto text_bytes = static_cast<int32_t>(std::strlen(text_part));
    // Lengths count characters and the part is measured in bytes; the sum is formed wide
    // so that two huge lengths cannot wrap to a small or negative sum.
    if (int64_t{text_bytes} < int64_t{emergency_length} + int64_t{ticker_length}) {
      std::fprintf(stderr, "Remaining data: %d, emergency message len: %d, ticker len: %d\n",
                   text_bytes, emergency_length, ticker_length);
      return ended(-7);
    }
  }

  std::memset(command->emergency_text, 0, sizeof command->emergency_text);
  const char* rest = text_part;
  if (emergency_length > 0) {
    const int32_t n = u8_byte_len(rest, emergency_length);
    store_text(command->emergency_text, kEmergencyTextSize, rest, n);
    rest += n;
    stop = rest;
    if (*rest != '\0') ++rest;  // the separator, whatever byte it is
  }
  if (ticker_length > 0) {
    const int32_t n = u8_byte_len(rest, ticker_length);
    std::memset(command->ticker_text, 0, sizeof command->ticker_text);
    store_text(command->ticker_text, kTickerTextSize, rest, n);
    stop = rest + n;
  }
  return ended(kResultAccepted);
}
