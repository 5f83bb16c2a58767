// One character of the built-in typefaces' range (code points below 0x800) as the one or
// two bytes of UTF-8 a command would carry, for tests that draw each glyph in turn.
#pragma once

#include <cstdint>

// `text` gets the character and a terminating NUL (room for 4 bytes).
inline void utf8_of(int32_t code, char text[4]) {
  text[0] = text[1] = text[2] = text[3] = '\0';
  if (code < 0x80) {
    text[0] = static_cast<char>(code);
  } else {
    text[0] = static_cast<char>(0xC0 | (code >> 6));
    text[1] = static_cast<char>(0x80 | (code & 0x3F));
  }
}
