// Picks the output this machine offers, anew at every open, from one ordered table: the
// first candidate that is offered (its variable set, its device present) and opens is the
// one; headless when none does.
//
// display_choose() returns one output whose open makes the choice and whose present and
// close go to the output it opened. Choosing inside open (rather than probing first and
// letting the caller open what was probed) means each server is asked once, and an open
// that fails for any reason still ends in a working surface further down the table instead
// of a surface that cannot be opened. Each offered candidate that fails writes one line:
// its cause, then what comes next. A successful open prints nothing. After open, the
// record's name is the chosen output's.
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "display/display.h"
#include "display/wayland.h"
#include "display/kms.h"
#include "display/x11.h"

namespace {

struct Candidate {
  const char* label;  // how the fall-back line names it: "trying <label> next"
  // Whether the machine offers it at all; a candidate not offered is passed over silently.
  bool (*offered)();
  // Opens it; on failure writes the one-line cause (no line feed) into `reason`.
  bool (*open_with_reason)(int32_t* width, int32_t* height, char* reason, size_t reason_size);
  const DisplayOutput* (*output)();
};

bool variable_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

bool wayland_offered() { return variable_set("WAYLAND_DISPLAY"); }
bool x11_offered() { return variable_set("DISPLAY"); }

// The order in which outputs are tried. Headless, the last resort, is not in the table.
const Candidate kOrder[] = {
    {"Wayland", wayland_offered, wayland_open_with_reason, display_wayland},
    {"X11", x11_offered, x11_open_with_reason, display_x11},
    {"KMS", kms_offered, kms_open_with_reason, display_kms},
};
constexpr size_t kCandidates = sizeof kOrder / sizeof kOrder[0];

const DisplayOutput* chosen = nullptr;

bool chosen_open(int32_t* width, int32_t* height);
bool chosen_present(const uint32_t* pixels, int32_t width, int32_t height,
                    const DisplayRect* damage, int32_t damage_count);
void chosen_close();

DisplayOutput choice{"chosen", chosen_open, chosen_present, chosen_close};

// What the line after a failed candidate says comes next.
void say_next(const char* reason, size_t failed) {
  for (size_t i = failed + 1; i < kCandidates; ++i) {
    if (kOrder[i].offered()) {
      std::fprintf(stderr, "%s; trying %s next\n", reason, kOrder[i].label);
      return;
    }
  }
  std::fprintf(stderr, "%s; drawing headless instead\n", reason);
}

bool chosen_open(int32_t* width, int32_t* height) {
  chosen_close();
  for (size_t i = 0; i < kCandidates; ++i) {
    const Candidate& candidate = kOrder[i];
    if (!candidate.offered()) continue;
    char reason[256];
    if (candidate.open_with_reason(width, height, reason, sizeof reason)) {
      chosen = candidate.output();
      choice.name = chosen->name;
      return true;
    }
    say_next(reason, i);
  }
  chosen = display_headless();
  choice.name = chosen->name;
  return chosen->open(width, height);
}

bool chosen_present(const uint32_t* pixels, int32_t width, int32_t height,
                    const DisplayRect* damage, int32_t damage_count) {
  if (chosen == nullptr) {
    std::fputs("No output is open to present on\n", stderr);
    return false;
  }
  return chosen->present(pixels, width, height, damage, damage_count);
}

void chosen_close() {
  if (chosen != nullptr) chosen->close();
  chosen = nullptr;
}

}  // namespace

const DisplayOutput* display_choose() { return &choice; }

// The chooser's record stands for the output it opened; drawkit holds only the record.
bool display_idle(const DisplayOutput* output) {
  if (output == &choice) output = chosen;
  if (output == display_headless()) {
    display_headless_idle();
    return true;
  }
  if (output == display_x11()) {
    display_x11_idle();
    return true;
  }
  return false;
}
