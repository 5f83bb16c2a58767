// End to end on the built program with DISPLAY at a private Xvfb: commands on standard
// input, the window read back, and lanternboard-render's PNG of the same state as the
// reference. The picture is kept static so that it can be compared at any moment: the
// ticker's text is one space (the band shows, nothing moves), and the reference is
// rendered for the current minute, again whenever the minute turns.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "display/x11.h"
#include "tests/x11/xserver.h"

extern char** environ;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Emergency box centred with 5 characters, clock bottom-right in 24-hour form, ticker of
// one space at y 40 across the whole width, 2 pixels a frame, 30 points.
const char kCommand[] = "0 2 1 5 1 1 24 1 0 40 0 2 0 30 ALERT  \n";

struct Program {
  Child process;
  int in = -1;
  int out = -1;
  int err = -1;
};

bool start_program(const char* path, Program* program) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  // The test ignores SIGPIPE; the program must get the default action back, so that a
  // write to a vanished X server would end it here as it would in the field.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>("lanternboard"), nullptr};
  pid_t pid = -1;
  const int error = posix_spawn(&pid, path, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  program->in = in[1];
  program->out = out[0];
  program->err = err[0];
  if (error != 0) return false;
  program->process.pid = pid;
  return true;
}

void stop_program(Program* program) {
  stop_child(&program->process);
  for (int* fd : {&program->in, &program->out, &program->err}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool send(const Program& program, const std::string& bytes) {
  return write(program.in, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Everything the stream holds now, without waiting for more.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  pollfd pfd{fd, POLLIN, 0};
  while (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) != 0) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// A PNG as un-premultiplied RGBA bytes.
bool read_png(const std::string& path, std::vector<uint8_t>* rgba, int* width, int* height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGBA;
  rgba->resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba->data(), 0, nullptr)) return false;
  *width = static_cast<int>(image.width);
  *height = static_cast<int>(image.height);
  return true;
}

// lanternboard-render's frame for the command at the given local time, as the
// premultiplied ARGB words the surface held.
bool render_reference(const tm& now, std::vector<uint32_t>* argb, std::string* why) {
  const std::string stem = "x11_end_to_end_" + std::to_string(getpid());
  const std::string commands = stem + ".txt";
  const std::string png = stem + ".png";
  FILE* f = std::fopen(commands.c_str(), "w");
  if (f == nullptr) {
    *why = "cannot write " + commands;
    return false;
  }
  std::fputs(kCommand, f);
  std::fclose(f);
  char time_arg[8];
  std::snprintf(time_arg, sizeof time_arg, "%02d:%02d", now.tm_hour, now.tm_min);
  const std::string size_arg = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  char* argv[] = {const_cast<char*>("lanternboard-render"), const_cast<char*>("--size"),
                  const_cast<char*>(size_arg.c_str()), const_cast<char*>("--time"), time_arg,
                  const_cast<char*>("--out"), const_cast<char*>(png.c_str()),
                  const_cast<char*>(commands.c_str()), nullptr};
  Child render;
  const bool spawned = posix_spawn(&render.pid, RENDER_PATH, nullptr, nullptr, argv, environ) == 0;
  const int status = spawned ? wait_child_exit(&render, 20000) : -1;
  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  const bool read = status == 0 && read_png(png, &rgba, &w, &h);
  std::remove(commands.c_str());
  std::remove(png.c_str());
  if (!read || w != kWidth || h != kHeight) {
    *why = "lanternboard-render failed (status " + std::to_string(status) + ")";
    stop_child(&render);
    return false;
  }
  argb->resize(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (size_t i = 0; i < argb->size(); ++i) {
    const uint32_t a = rgba[i * 4 + 3];
    uint32_t word = a << 24;
    for (int k = 0; k < 3; ++k) {
      word |= static_cast<uint32_t>(std::lround(rgba[i * 4 + k] * a / 255.0)) << (16 - 8 * k);
    }
    (*argb)[i] = word;
  }
  return true;
}

// What the window shows for a surface pixel: itself with a compositor, over the
// checkerboard without one.
uint32_t shown(uint32_t pixel, int x, int y, bool overlay) {
  if (overlay) return pixel;
  const double grey = preview_checker_grey(x, y);
  const double rest = 1.0 - (pixel >> 24) / 255.0;
  uint32_t out = 0;
  for (int shift = 16; shift >= 0; shift -= 8) {
    const double c = ((pixel >> shift) & 0xff) + grey * rest;
    out |= static_cast<uint32_t>(std::lround(std::fmin(c, 255.0))) << shift;
  }
  return out;
}

// Largest channel difference between window and reference; the PNG's 8-bit
// un-premultiplied round trip allows 1 in the overlay and 2 once composited.
int max_difference(const std::vector<uint32_t>& window, const std::vector<uint32_t>& reference,
                   bool overlay) {
  int worst = 0;
  const uint32_t mask = overlay ? 0xffffffff : 0x00ffffff;
  for (size_t i = 0; i < reference.size(); ++i) {
    const uint32_t want =
        shown(reference[i], static_cast<int>(i % kWidth), static_cast<int>(i / kWidth), overlay) &
        mask;
    const uint32_t got = window[i] & mask;
    for (int shift = 0; shift < 32; shift += 8) {
      const int d = std::abs(static_cast<int>((got >> shift) & 0xff) -
                             static_cast<int>((want >> shift) & 0xff));
      if (d > worst) worst = d;
    }
  }
  return worst;
}

tm local_now() {
  const time_t t = time(nullptr);
  tm now{};
  localtime_r(&t, &now);
  return now;
}

struct Mode {
  const char* name;
  bool overlay;
};
void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

class EndToEnd : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (!program_on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (Debian: xvfb)";
    if (GetParam().overlay && !program_on_path("xcompmgr")) {
      GTEST_SKIP() << "xcompmgr is not installed (Debian: xcompmgr)";
    }
    std::string why;
    ASSERT_TRUE(start_xvfb(&server_, kWidth, kHeight, {}, &why)) << why;
    if (GetParam().overlay) {
      ASSERT_TRUE(start_compositor(server_.display, &compositor_, &why)) << why;
    }
    ASSERT_TRUE(observe(server_.display, &observer_));
    setenv("DISPLAY", server_.display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");  // Wayland comes first; on a Wayland desktop it would win
    signal(SIGPIPE, SIG_IGN);  // a program that died must fail the test, not end it
  }
  void TearDown() override {
    stop_program(&program_);
    stop_observing(&observer_);
    stop_child(&compositor_);
    stop_xvfb(&server_);
  }

  // One window of ours, mapped: the program maps it last, after its shape and properties.
  bool one_window() {
    const std::vector<xcb_window_t> windows = lanternboard_windows(observer_);
    return windows.size() == 1 && window_facts(observer_, windows[0]).viewable;
  }

  // Polls the window until it matches the reference of the current minute.
  int settle_on_reference(int* worst_seen) {
    const int tolerance = GetParam().overlay ? 1 : 2;
    std::vector<uint32_t> reference;
    int rendered_minute = -1;
    int worst = 255;
    eventually(
        [&] {
          const tm now = local_now();
          if (now.tm_min != rendered_minute) {
            std::string why;
            if (!render_reference(now, &reference, &why)) {
              ADD_FAILURE() << why;
              return true;
            }
            rendered_minute = now.tm_min;
          }
          const std::vector<xcb_window_t> windows = lanternboard_windows(observer_);
          if (windows.size() != 1) return false;
          const std::vector<uint32_t> got = window_pixels(observer_, windows[0], kWidth, kHeight);
          if (got.size() != reference.size()) return false;
          worst = max_difference(got, reference, GetParam().overlay);
          return worst <= tolerance;
        },
        10000);
    *worst_seen = worst;
    return tolerance;
  }

  XServer server_;
  Child compositor_;
  Observer observer_;
  Program program_;
};

TEST_P(EndToEnd, WindowShowsTheRenderedStateAndFollows80And81AndSigterm) {
  ASSERT_TRUE(start_program(LANTERNBOARD_PATH, &program_));
  std::string out;
  ASSERT_TRUE(eventually(
      [&] {
        out += drain(program_.out);
        return out.find('\n') != std::string::npos;
      },
      10000));
  EXPECT_EQ(out, "Started the lanternboard process\n");
  ASSERT_TRUE(eventually([&] { return one_window(); }, 10000)) << "no lanternboard window";
  const WindowFacts facts = window_facts(observer_, lanternboard_windows(observer_)[0]);
  EXPECT_EQ(facts.override_redirect, GetParam().overlay);
  EXPECT_EQ(facts.depth, GetParam().overlay ? 32 : 24);
  EXPECT_EQ(facts.input_rectangles == 0, GetParam().overlay);

  ASSERT_TRUE(send(program_, kCommand));
  int worst = 0;
  int tolerance = settle_on_reference(&worst);
  EXPECT_LE(worst, tolerance) << "the window never matched lanternboard-render's frame (largest "
                               "channel difference " << worst << ")";

  ASSERT_TRUE(send(program_, "80\n"));
  EXPECT_TRUE(eventually([&] { return lanternboard_windows(observer_).empty(); }, 5000))
      << "80 left the window on the screen";

  ASSERT_TRUE(send(program_, "81\n"));
  EXPECT_TRUE(eventually([&] { return one_window(); }, 5000)) << "81 did not bring it back";
  tolerance = settle_on_reference(&worst);
  EXPECT_LE(worst, tolerance) << "after 81 the window does not show the last state (largest "
                               "channel difference " << worst << ")";

  kill(program_.process.pid, SIGTERM);
  EXPECT_EQ(wait_child_exit(&program_.process, 5000), 0);
  EXPECT_TRUE(lanternboard_windows(observer_).empty()) << "SIGTERM left a window";
  EXPECT_EQ(drain(program_.err), "") << "a successful X11 run writes nothing on standard error";
}

// The X server ending under a running program (ticker on, so frames keep coming): one
// line on standard error, and the program goes on headless, still taking commands, until
// SIGTERM ends it with status 0.
TEST_P(EndToEnd, ServerEndingMidRunLeavesTheProgramRunningHeadless) {
  ASSERT_TRUE(start_program(LANTERNBOARD_PATH, &program_));
  ASSERT_TRUE(eventually([&] { return one_window(); }, 10000)) << "no lanternboard window";
  ASSERT_TRUE(send(program_, kCommand));
  const timespec quarter_second{0, 250 * 1000 * 1000};
  nanosleep(&quarter_second, nullptr);  // some frames reach the window first

  stop_observing(&observer_);
  kill(server_.process.pid, SIGKILL);
  wait_child_exit(&server_.process, 5000);
  ASSERT_EQ(server_.process.pid, -1) << "Xvfb did not die";

  std::string err;
  EXPECT_TRUE(eventually(
      [&] {
        err += drain(program_.err);
        return err.find('\n') != std::string::npos;
      },
      5000));
  EXPECT_EQ(err, "X11 output: lost the connection to display '" + server_.display + "'\n");

  // Still alive and still reading: 80 and 81 go through the headless output.
  for (const char* command : {"80\n", "81\n"}) {
    ASSERT_TRUE(send(program_, command));
    nanosleep(&quarter_second, nullptr);
    ASSERT_EQ(waitpid(program_.process.pid, nullptr, WNOHANG), 0) << "the program ended";
  }
  kill(program_.process.pid, SIGTERM);
  EXPECT_EQ(wait_child_exit(&program_.process, 5000), 0);
  err += drain(program_.err);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

INSTANTIATE_TEST_SUITE_P(Modes, EndToEnd,
                         ::testing::Values(Mode{"Preview", false}, Mode{"Overlay", true}),
                         [](const ::testing::TestParamInfo<Mode>& mode) {
                           return std::string(mode.param.name);
                         });

}  // namespace
