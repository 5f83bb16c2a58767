// Watches for displays that may appear (internal to display/, used by the chooser): one
// source per output that ranks above headless, each a descriptor for the program's one
// wait and a non-blocking read of what it announced. Event-driven: nothing here polls.
#pragma once

#include <cstdint>

#include "display/display.h"

// One announcer of an output appearing. A source owns its descriptor for the whole run,
// so that nothing is missed between an open that failed and the next wait.
struct ArrivalSource {
  const char* label;
  int32_t rank;  // the output's place in the chooser's order (0 first)
  // Starts watching, or keeps watching what the environment now names; returns the
  // descriptor to poll for reading, or -1 when there is nothing to watch.
  int (*watch)();
  // After a wait: reads, without blocking, everything that arrived; true when the output
  // may now be available.
  bool (*drain)();
  // A cheap check before the chooser asks for a reopen: false when the output certainly
  // cannot open yet (its socket does not take connections). Null: it may.
  bool (*ready)();
};

// Starts every source (idempotent); the chooser calls it before it tries the outputs.
void arrivals_watch_all();
// The descriptors of the sources that rank above `rank` (better than it), at most `max`;
// returns how many it wrote.
int32_t arrivals_watches(int32_t rank, DisplayWatch* watches, int32_t max);
// Drains every source; returns a mask with bit r set when the output of rank r may now be
// available.
uint32_t arrivals_drain();
// Whether the output of this rank passes its source's readiness check (true without one).
bool arrivals_ready(int32_t rank);
// Whether some source announces the output of this rank.
bool arrivals_watched(int32_t rank);

// The socket a source watches, split for inotify: the directory and the name in it. Exposed
// for tests. False when the environment names nothing local that could appear.
struct ArrivalPath {
  char dir[256];
  char name[128];
};
bool arrival_wayland_path(ArrivalPath* path);  // $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY, or absolute
bool arrival_x11_path(ArrivalPath* path);      // /tmp/.X11-unix/X<n> of a local $DISPLAY
