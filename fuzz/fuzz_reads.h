// What both fuzzers share: the input's form as a series of reads (so they share seeds), and
// standard error quietened for rejected commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/loop.h"

// Cuts the next read out of the input, starting at *at: two bytes of big-endian length
// (modulo kReadSize + 1, so up to kReadSize) and then that many bytes, fewer when the input
// ends first; a single last byte is a read of its own. The read goes into `chunk`
// (kReadSize + 1 bytes, zero past the read, as the program's buffer is), *at moves past it,
// and its length is returned. Call while *at < size.
inline size_t next_read(const uint8_t* data, size_t size, size_t* at, char* chunk) {
  size_t length = size - *at;
  if (length >= 2) {
    length = (size_t{data[*at]} << 8 | data[*at + 1]) % (kReadSize + 1);
    *at += 2;
    if (length > size - *at) length = size - *at;
  }
  std::memset(chunk, 0, kReadSize + 1);
  std::memcpy(chunk, data + *at, length);
  *at += length;
  return length;
}

// Rejected commands write their two lines through stdio's stderr on every input. Point
// that stream at /dev/null: libFuzzer keeps its own copy of the original stream and the
// sanitizers write to descriptor 2 directly, so their reports still show.
inline void quiet_stderr() {
  if (FILE* null = std::fopen("/dev/null", "w")) stderr = null;
}
