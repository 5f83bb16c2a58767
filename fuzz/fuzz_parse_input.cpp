// Feeds arbitrary bytes through the loop's chunk handling: the input is a series of reads
// (two bytes of length, up to 8192, then that many bytes), each handed to loop_pass as the
// program would, with a platform that draws nothing but moves the ticker.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/loop.h"
#include "drawkit/drawkit.h"

namespace {

char chunk[kReadSize + 1];
DisplayCommand command;
LoopState state;

void fake_init(int32_t* width, int32_t* height) {
  *width = 1920;
  *height = 1080;
}
void fake_finish() {}
void move_only(LoopState* s) {
  if (s->ticker_enabled == 1) ticker_move(&s->ticker);
}
const LoopPlatform platform{fake_init, fake_finish, move_only};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  typefaces_bind_metrics();
  // Rejected commands write their two lines through stdio's stderr on every input. Point
  // that stream at /dev/null: libFuzzer keeps its own copy of the original stream and
  // the sanitizers write to descriptor 2 directly, so their reports still show.
  if (FILE* null = std::fopen("/dev/null", "w")) stderr = null;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  loop_start(&state, platform);
  std::memset(&command, 0, sizeof command);
  size_t at = 0;
  while (at < size) {
    size_t length = size - at;
    if (length >= 2) {
      length = (size_t{data[at]} << 8 | data[at + 1]) % (kReadSize + 1);
      at += 2;
      if (length > size - at) length = size - at;
    }
    std::memset(chunk, 0, sizeof chunk);
    std::memcpy(chunk, data + at, length);
    at += length;
    loop_pass(&state, &command, chunk, length, platform);
  }
  return 0;
}
