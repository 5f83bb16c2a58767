// A stand-in for lanternboard that writes down every byte it is sent (into the file that
// LB_RECORD names), so that a test can see exactly which lines reached the screen.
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
  }
}
