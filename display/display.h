// Where a presented frame goes. An output is a small record of functions: open (which
// reports the surface size it wants), present, close. drawkit's init picks one, End
// presents through it, finish closes it. Nothing above this layer knows where pixels go.
#pragma once

#include <cstddef>
#include <cstdint>

// A rectangle of surface pixels in the surface's own row order: x to the right, y down from
// the top row. Width and height are at least 1 and the rectangle lies inside the surface.
struct DisplayRect {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
};

// The most rectangles one present carries; a frame that changed in more places sends their
// bounding box instead.
constexpr int32_t kDisplayMaxDamage = 8;

// The whole surface as one damage rectangle (a first frame, a reopen, a full redraw).
constexpr DisplayRect display_whole(int32_t width, int32_t height) {
  return DisplayRect{0, 0, width, height};
}

// One descriptor that the program's single wait watches on behalf of an open output (its
// server connection, its device) or of the watch for displays that may appear.
struct DisplayWatch {
  int fd;
  int16_t events;  // poll() bits: POLLIN, POLLOUT
};
// The most one record names: an output itself keeps to 4, the chooser adds its watches for
// displays that may appear.
constexpr int32_t kDisplayMaxWatches = 8;

// What servicing an open output found, for the caller to act on.
enum DisplayEvent : int32_t {
  kDisplayEventNone = 0,     // nothing that changes what is shown
  kDisplayEventRepaint = 1,  // the output needs the whole frame presented again
  kDisplayEventResize = 2,   // the display's size changed: close and open again at the new size
  kDisplayEventLost = 3,     // the output has gone away (it has written its one line)
  // Close and open again, size unchanged or not: the output's mode must change (a
  // compositing manager came or went), or a better output may now be available.
  kDisplayEventReopen = 4,
};

struct DisplayOutput {
  const char* name;
  // Opens the output and stores the size of the surface it shows, in pixels. On failure
  // it writes one line on standard error naming the cause and returns false.
  bool (*open)(int32_t* width, int32_t* height);
  // Shows one finished frame: premultiplied ARGB8888, top row first, width words per row,
  // of the size that open reported. `damage` lists the 1..kDisplayMaxDamage rectangles
  // that differ from the frame presented before it (the first present after open covers
  // the whole surface); pixels outside them are unchanged since that previous present. An
  // output that keeps several buffers adds up the damage each buffer has missed. Returns
  // false when the output has gone away for good (it has written one line on standard
  // error); drawkit then falls back to headless.
  bool (*present)(const uint32_t* pixels, int32_t width, int32_t height, const DisplayRect* damage,
                  int32_t damage_count);
  // Releases what open took; harmless when nothing is open.
  void (*close)();
  // The descriptors the wait must watch while the output is open; writes at most `max` and
  // returns how many. Null: nothing to watch.
  int32_t (*watches)(DisplayWatch* watches, int32_t max) = nullptr;
  // Reads and handles, without blocking, whatever has arrived on its watches (events,
  // hang-ups); called after every wait, whether or not one of them fired. Null: nothing to do.
  DisplayEvent (*service)() = nullptr;
  // The longest the wait may last for the output's sake, in milliseconds: 0 when service
  // has work already (events read into a library's queue during a present, which no
  // descriptor shows), a deadline such as a deferred retry, or -1 for no limit. Null: -1.
  int32_t (*wait_millis)() = nullptr;
  // After service said Resize: takes the display's new size without closing, writes it, and
  // keeps showing the last frame until the next present (which comes at the new size).
  // False when it cannot; the caller then closes and opens. Null: close and open.
  bool (*resize)(int32_t* width, int32_t* height) = nullptr;
};

// Presents a frame of which every pixel counts as changed.
inline bool display_present_whole(const DisplayOutput* output, const uint32_t* pixels,
                                  int32_t width, int32_t height) {
  const DisplayRect whole = display_whole(width, height);
  return output->present(pixels, width, height, &whole, 1);
}

// Headless memory output: no window, a fixed size (1920 x 1080 unless set), presentation
// paced like a 60 Hz display, the last presented frame kept readable.
const DisplayOutput* display_headless();
void display_headless_set_size(int32_t width, int32_t height);
// Pacing on (the default) makes present wait for the next 1/60 s tick.
void display_headless_set_pacing(bool on);
// The last frame presented since the output was opened, or null; stays valid until the
// surface it came from is released (finish).
const uint32_t* display_headless_last_frame(int32_t* width, int32_t* height);
// Frames presented since the process started.
uint64_t display_headless_frames_presented();
// In place of a present when nothing changed: waits for the next tick when paced.
void display_headless_idle();

// X11 output (a full-screen overlay window, or a preview window without a compositor).
const DisplayOutput* display_x11();
// In place of a present when nothing changed: waits for the frame tick. Harmless when
// closed. (The server's events are read by the output's service, after every wait.)
void display_x11_idle();

// The output this machine offers, chosen anew at every open in the order Wayland, X11,
// KMS, headless. Its watches and service also cover displays that may appear: when one
// that ranks above the open output may have become available, service says Reopen. An
// output that goes away while open (a failed present, service finding it lost) is replaced
// by headless at the same size inside the record. Used by init when no output was forced.
const DisplayOutput* display_choose();

// In place of a present when nothing changed: the headless or X11 output's idle (above),
// also when display_choose's open picked it, and true; false for any other output, which
// has no upkeep between frames (the caller paces it).
bool display_idle(const DisplayOutput* output);

// PNG of a frame: un-premultiplied RGBA, top row first. False (with a line on standard
// error naming the file and the system error) when it cannot be written.
bool write_png(const char* path, const uint32_t* argb_premultiplied, int32_t width, int32_t height);
// The same, but the line (without its line feed) goes into `reason` instead, for a caller
// that writes it under its own name.
bool write_png_saying(const char* path, const uint32_t* argb_premultiplied, int32_t width,
                      int32_t height, char* reason, size_t reason_size);
