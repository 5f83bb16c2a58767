// A stand-in for lanternboard that writes down every byte it is sent (into the file that
// LB_RECORD names), so that a test can see exactly which lines reached the screen. With
// LB_RECORD_REFUSE set it also answers every read as lanternboard answers a command it
// refuses, as if its parser and the bridge's check disagreed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main() {
  const char* path = std::getenv("LB_RECORD");
  const int out = path != nullptr ? open(path, O_WRONLY | O_CREAT | O_APPEND, 0600) : -1;
  std::fputs("Started the lanternboard process\n", stdout);
  std::fflush(stdout);
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(0, buffer, sizeof buffer);
    if (n <= 0) pause();  // like lanternboard, it stays after its input ends
    if (n > 0 && out >= 0 && write(out, buffer, static_cast<size_t>(n)) != n) return 1;
    if (n > 0 && std::getenv("LB_RECORD_REFUSE") != nullptr) {
      std::fprintf(stderr, "Failed to parse input: -5\nInput was: %.*s", static_cast<int>(n), buffer);
      std::fflush(stderr);
    }
  }
}
