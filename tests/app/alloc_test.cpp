// Once running, the program allocates nothing per pass or per frame: the counting
// allocator below sees every malloc, calloc, realloc and operator new of this binary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "app/loop.h"
#include "display/display.h"
#include "drawkit/drawkit.h"
#include "app/overlays.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
bool counting = false;
long allocations = 0;
}  // namespace

extern "C" void* malloc(size_t size) {
  if (counting) ++allocations;
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) {
  if (counting) ++allocations;
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size) {
  if (counting) ++allocations;
  return __libc_realloc(p, size);
}

namespace {

bool fixed_time(int32_t* hour, int32_t* minute) {
  *hour = 13;
  *minute = 5;
  return true;
}

TEST(Allocation, NoneInTenThousandPassesWithCommandsAndFrames) {
  display_headless_set_size(640, 360);
  display_headless_set_pacing(false);
  drawkit_use_output(display_headless());
  set_clock_source(fixed_time);
  static LoopState state;
  static DisplayCommand command;
  static char chunk[kReadSize + 1];
  const LoopPlatform platform{init, finish, draw_frame};
  loop_start(&state, platform);

  const std::string inputs[] = {
      "0 2 1 5 2 0 24 11 0 0 0 2 0 30 ALERT Hello world\n",
      "0 1 1 8 1 1 1 24 10 50 600 3 1 35 \xC3\x89vacuate Ticker \xE2\x82\xAC text, scrolling\n",
      "7 0 0\n",        // rejected: two lines on standard error
      "0 0 0 5 1 1 Hi\n",  // rejected with -7
      "1 2 1 1 9 0 0 0 1 0 72 Long ago\n",
  };
  // Warm up: the first frames may size what is sized once.
  for (const std::string& input : inputs) {
    std::memset(chunk, 0, sizeof chunk);
    std::memcpy(chunk, input.data(), input.size());
    testing::internal::CaptureStderr();
    loop_pass(&state, &command, chunk, input.size(), platform);
    testing::internal::GetCapturedStderr();
  }

  // Standard error stays the real one here: capturing it would allocate in the test.
  const int saved_err = dup(2);
  FILE* null = std::fopen("/dev/null", "w");
  dup2(fileno(null), 2);
  allocations = 0;
  counting = true;
  for (int pass = 0; pass < 10000; ++pass) {
    size_t length = 0;
    std::memset(chunk, 0, sizeof chunk);
    if (pass % 50 == 0) {
      const std::string& input = inputs[(pass / 50) % 5];
      std::memcpy(chunk, input.data(), input.size());
      length = input.size();
    }
    loop_pass(&state, &command, chunk, length, platform);
  }
  counting = false;
  dup2(saved_err, 2);
  close(saved_err);
  std::fclose(null);
  finish();
  EXPECT_EQ(allocations, 0);
}

}  // namespace
