// Test support for the Wayland output: a private headless sway (or weston) per test, a
// client that shows a fullscreen window of one colour below the overlay and records the
// pointer events it gets, a virtual pointer to click with, and grim screenshots.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"  // Child, stop_child, wait_child_exit, eventually

// A compositor on its own runtime folder. Clients reach it with XDG_RUNTIME_DIR set to
// runtime_dir and WAYLAND_DISPLAY to socket.
struct Compositor {
  Child process;
  std::string runtime_dir;
  std::string socket;    // "wayland-1", or the name weston was given
  std::string ipc_path;  // sway's IPC socket, for swaymsg
};

// Headless sway 1.7 on one output of width x height. Sway refuses to run as root: a root
// test runs it as the unprivileged system user lanternboard-test, made if missing. Ready
// when a client sees the output at that size.
bool start_sway(Compositor* compositor, int width, int height, std::string* why);
// An output that comes and goes (see start_nested_sway), sized as given; its name is filled
// in when it starts.
struct NestedOutput {
  std::string name;
  int width;
  int height;
};
// Sway with `initial` of `outputs` at start, each sized as `outputs` lists it (those made
// later by `create_output` too), whose outputs can be unplugged (unplug_output). Sway 1.8
// and later unplug a headless output on request: there `inner` is a headless sway of its
// own, its outputs HEADLESS-1, HEADLESS-2... made one after another (so announced in that
// order), and `outer` stays unused. Headless sway 1.7 cannot: there `inner` runs on `outer`
// (its Wayland backend), its outputs WL-1, WL-2... are floating windows there, and closing
// one's window unplugs it. Ready when a client sees `initial` outputs.
bool start_nested_sway(Compositor* inner, const Compositor& outer,
                       std::vector<NestedOutput>* outputs, int initial, std::string* why);
// Unplugs the output `name` of a sway start_nested_sway made.
bool unplug_output(const Compositor& inner, const Compositor& outer, const std::string& name);
// Headless weston, a compositor without layer-shell.
bool start_weston(Compositor* compositor, std::string* why);
// Ends the compositor and removes its runtime folder.
void stop_compositor(Compositor* compositor);
// Kills the compositor (SIGKILL, as a crash would end it) and keeps its runtime folder, so
// that restart_sway can bring it back on the same socket name.
void kill_compositor(Compositor* compositor);
// Starts headless sway again in the runtime folder of one that was killed, at width x
// height; it takes the same socket name (the stale one's lock went with its process).
bool restart_sway(Compositor* compositor, int width, int height, std::string* why);
// Points this process's XDG_RUNTIME_DIR and WAYLAND_DISPLAY at the compositor.
void use_compositor(const Compositor& compositor);
// Runs swaymsg with the arguments against the compositor; true when it exits 0.
bool swaymsg(const Compositor& compositor, const std::vector<std::string>& args);
// A connection of its own to sway's IPC socket, for many commands in a row: each goes as a
// message of its own and its reply is awaited. Sway 1.10 applies the output commands of one
// message together, at the end (of modes set one after another only the last takes effect);
// 1.7 one by one.
class SwayIpc {
 public:
  SwayIpc() = default;
  ~SwayIpc();
  SwayIpc(const SwayIpc&) = delete;
  SwayIpc& operator=(const SwayIpc&) = delete;
  bool connect(const Compositor& compositor);
  // Runs one command; true when sway reports it done.
  bool command(const std::string& text);

 private:
  int fd_ = -1;
};

// The picture of the output named `output` (of the whole layout when empty) as opaque
// 0xffRRGGBB words, top row first; empty when grim failed or the size is not width x height.
std::vector<uint32_t> screenshot(const Compositor& compositor, int width, int height,
                                 const std::string& output = "");

// A pointer button event the window received, in its surface coordinates.
struct Click {
  int32_t x;
  int32_t y;
  uint32_t button;
};

// A client of its own connection (its own thread reads the compositor's events) with a
// fullscreen window filled with one opaque colour and a virtual pointer on the same seat.
class TestWindow {
 public:
  TestWindow();
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  // Connects to the compositor use_compositor named and waits until the window is shown
  // fullscreen at width x height and the window has the seat's pointer.
  bool open(int width, int height, uint32_t rgb, std::string* why);
  // Moves the virtual pointer to output pixel (x, y) and clicks the left button.
  bool click(int32_t x, int32_t y);
  // Gives the window a buffer of the new size (after the output changed size) and commits it.
  bool resize(int width, int height);
  // Commits the window again with its whole surface damaged, so that the compositor
  // repaints the output from every surface's current buffer.
  bool repaint();
  std::vector<Click> clicks() const;

  struct State;  // the connection and what its reader thread records

 private:
  std::unique_ptr<State> state_;
};
