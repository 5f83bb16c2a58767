// Feeds arbitrary bytes through the loop's chunk handling: the input is a series of reads
// (two bytes of length, up to 8192, then that many bytes), each handed to loop_pass as the
// program would, with a platform that draws nothing but moves the ticker.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/loop.h"
#include "drawkit/drawkit.h"
#include "fuzz/fuzz_reads.h"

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
  quiet_stderr();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  loop_start(&state, platform);
  std::memset(&command, 0, sizeof command);
  size_t at = 0;
  while (at < size) {
    const size_t length = next_read(data, size, &at, chunk);
    loop_pass(&state, &command, chunk, length, platform);
  }
  return 0;
}
