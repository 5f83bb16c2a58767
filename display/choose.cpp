// Picks the output this machine offers, anew at every open: X11 when DISPLAY is set and
// its server answers, else headless.
//
// display_choose() returns one output whose open makes the choice and whose present and
// close go to the output it opened. Choosing inside open (rather than probing first and
// letting the caller open what was probed) means the X server is asked once, and an X11
// open that fails for any reason still ends in a working headless surface instead of a
// surface that cannot be opened. A failed X11 open is the one line on standard error; a
// successful open prints nothing. After open, the record's name is the chosen output's.
#include <cstdio>
#include <cstdlib>

#include "display/display.h"
#include "display/x11.h"

namespace {

const DisplayOutput* chosen = nullptr;

bool chosen_open(int32_t* width, int32_t* height);
bool chosen_present(const uint32_t* pixels, int32_t width, int32_t height);
void chosen_close();

DisplayOutput choice{"chosen", chosen_open, chosen_present, chosen_close};

bool chosen_open(int32_t* width, int32_t* height) {
  chosen_close();
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && display[0] != '\0') {
    char reason[256];
    if (x11_open_with_reason(width, height, reason, sizeof reason)) {
      chosen = display_x11();
      choice.name = chosen->name;
      return true;
    }
    std::fprintf(stderr, "%s; drawing headless instead\n", reason);
  }
  chosen = display_headless();
  choice.name = chosen->name;
  return chosen->open(width, height);
}

bool chosen_present(const uint32_t* pixels, int32_t width, int32_t height) {
  if (chosen == nullptr) {
    std::fputs("No output is open to present on\n", stderr);
    return false;
  }
  return chosen->present(pixels, width, height);
}

void chosen_close() {
  if (chosen != nullptr) chosen->close();
  chosen = nullptr;
}

}  // namespace

const DisplayOutput* display_choose() { return &choice; }
