// Test support for the X11 output: a private Xvfb (and optionally xcompmgr) per test, and
// a second client connection that looks at what the output did to the server.
#pragma once

#include <sys/types.h>
#include <time.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/process.h"  // Child, stop_child, wait_child_exit, eventually

// Xvfb on a display number it picks itself (-displayfd), so tests never collide.
struct XServer {
  Child process;
  std::string display;  // ":N"
};
// extra_args: further Xvfb arguments (for example "-extension", "MIT-SHM").
bool start_xvfb(XServer* server, int width, int height, const std::vector<std::string>& extra_args,
                std::string* why);
void stop_xvfb(XServer* server);
// Xvfb on a display number that -displayfd would not pick soon, for a test that frees its
// number for a while and must find it free again.
bool start_xvfb_on_free_number(XServer* server, int width, int height, std::string* why);
// Keeps the number of a server that has stopped from being taken by another test's server
// meanwhile (a lock file as the X servers write them, with this process's pid), until
// restart_xvfb starts this test's server on it again.
bool hold_display_number(const XServer& server);
// Xvfb again on the display number an earlier one used (server->display), once that one has
// gone; returns when it accepts connections.
bool restart_xvfb(XServer* server, int width, int height, std::string* why);
// Xephyr -resizeable in a window on the host display, on a number it picks: a server whose
// screen RandR can resize (this Xvfb offers only its one size). stop_xvfb ends it too.
bool start_xephyr(const std::string& host, int width, int height, XServer* server,
                  std::string* why);

// Starts xcompmgr on the display and waits until it owns _NET_WM_CM_S0.
bool start_compositor(const std::string& display, Child* compositor, std::string* why);

// An observer connection to the display.
struct Observer {
  xcb_connection_t* connection = nullptr;
  xcb_screen_t* screen = nullptr;
};
bool observe(const std::string& display, Observer* observer);
xcb_atom_t atom_named(xcb_connection_t* c, const char* name);
void stop_observing(Observer* observer);
// Asks RandR (SetScreenConfig) for one of the sizes the screen offers; false when it offers
// no such size or refuses.
bool set_screen_size(const Observer& observer, int width, int height);
// Makes the observer own _NET_WM_CM_S0, as a compositing manager would.
bool pretend_compositor(const Observer& observer);

// Top-level windows (children of the root, bottom to top) whose WM_NAME is "lanternboard".
std::vector<xcb_window_t> lanternboard_windows(const Observer& observer);
// Index of the window in the root's stacking order (bottom 0), or -1.
int stacking_index(const Observer& observer, xcb_window_t window);
int root_child_count(const Observer& observer);

struct WindowFacts {
  bool viewable = false;
  bool override_redirect = false;
  uint8_t depth = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t input_rectangles = -1;  // rectangles of the input shape, -1 if unknown
  std::string wm_name;
  std::string net_wm_name;
};
WindowFacts window_facts(const Observer& observer, xcb_window_t window);

// The window's pixels as 32-bit ZPixmap words, top row first; empty on failure.
std::vector<uint32_t> window_pixels(const Observer& observer, xcb_window_t window, int32_t width,
                                    int32_t height);

// What a window manager sends when the user closes a window.
void send_delete_window(const Observer& observer, xcb_window_t window);
