// parse_input on full 8192-byte chunks, next to a plain copy of the same bytes (the least
// any handling of a chunk costs), so the figure reads as a ratio on any machine.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/command.h"

namespace {

DisplayCommand command;
char chunk[8193];
char copy_target[8193];

template <typename F>
double ns_per_call(F f, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / calls;
}

}  // namespace

int main() {
  struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"all overlays, 8150-byte ticker text",
       "0 2 1 5 2 0 24 8150 0 0 0 2 0 30 ALERT " + std::string(8150, 'a')},
      {"ticker text of 2-byte characters", "1 0 1 4000 0 0 0 2 0 30 " + [] {
         std::string s;
         while (s.size() < 8100) s += "\xC3\xA9";
         return s;
       }()},
      {"8192 bytes of one token (rejected)", std::string(8192, '7')},
  };
  std::printf("%-40s %12s %12s %8s\n", "chunk", "parse ns", "memcpy ns", "ratio");
  for (auto& c : cases) {
    c.text.resize(8192, ' ');
    std::memcpy(chunk, c.text.data(), 8192);
    chunk[8192] = '\0';
    volatile int32_t sink = 0;
    const int calls = 20000;
    const double parse = ns_per_call([&] { sink = sink + parse_input(chunk, &command); }, calls);
    const double copy = ns_per_call(
        [&] {
          std::memcpy(copy_target, chunk, sizeof chunk);
          sink = sink + copy_target[100];
        },
        calls);
    std::printf("%-40s %12.0f %12.0f %8.1f\n", c.what, parse, copy, parse / copy);
  }
  return 0;
}
