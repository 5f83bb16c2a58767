// The arrival sources: which socket the environment names, and that its appearing is seen
// through the one descriptor, also when its directory comes only later or comes back, and
// that a socket that takes no connections is not ready.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "display/arrivals.h"
#include "tests/support/process.h"

namespace {

void set_or_unset(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

TEST(Arrivals, TheSocketTheEnvironmentNames) {
  struct Row {
    const char* display;  // DISPLAY
    bool found;
    const char* name;
  } const x11_rows[] = {
      {":0", true, "X0"},       {":12.1", true, "X12"},   {"unix:3", true, "X3"},
      {"host:0", false, ""},    {"host.example:0", false, ""}, {":", false, ""},
      {":x", false, ""},        {"", false, ""},          {nullptr, false, ""},
      {":1234567890", false, ""},
  };
  for (const Row& row : x11_rows) {
    SCOPED_TRACE(row.display == nullptr ? "unset" : row.display);
    set_or_unset("DISPLAY", row.display);
    ArrivalPath path{};
    ASSERT_EQ(arrival_x11_path(&path), row.found);
    if (row.found) {
      EXPECT_STREQ(path.dir, "/tmp/.X11-unix");
      EXPECT_STREQ(path.name, row.name);
    }
  }
  struct WaylandRow {
    const char* display;  // WAYLAND_DISPLAY
    const char* runtime;  // XDG_RUNTIME_DIR
    bool found;
    const char* dir;
    const char* name;
  } const wayland_rows[] = {
      {"wayland-1", "/run/user/1000", true, "/run/user/1000", "wayland-1"},
      {"wayland-1", "/run/user/1000/", true, "/run/user/1000", "wayland-1"},
      {"/tmp/sockets/w", nullptr, true, "/tmp/sockets", "w"},
      {"/w", nullptr, true, "/", "w"},
      {"wayland-1", nullptr, false, "", ""},
      {"wayland-1", "relative", false, "", ""},
      {"sub/wayland-1", "/run/user/1000", false, "", ""},
      {"", "/run/user/1000", false, "", ""},
      {nullptr, "/run/user/1000", false, "", ""},
  };
  for (const WaylandRow& row : wayland_rows) {
    SCOPED_TRACE(row.display == nullptr ? "unset" : row.display);
    set_or_unset("WAYLAND_DISPLAY", row.display);
    set_or_unset("XDG_RUNTIME_DIR", row.runtime);
    ArrivalPath path{};
    ASSERT_EQ(arrival_wayland_path(&path), row.found);
    if (row.found) {
      EXPECT_STREQ(path.dir, row.dir);
      EXPECT_STREQ(path.name, row.name);
    }
  }
}

// A unix socket bound at the path, listening or not; the descriptor, or -1.
int bind_socket(const std::string& path, bool listening) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  if (listening) listen(fd, 4);
  return fd;
}

// Whether the Wayland source's descriptor says something arrived within the time, and its
// drain then says the output may be there.
bool announced(int timeout_ms) {
  DisplayWatch watches[4];
  const int32_t n = arrivals_watches(1, watches, 4);  // the sources above X11: Wayland
  if (n != 1) return false;
  pollfd fd{watches[0].fd, watches[0].events, 0};
  if (poll(&fd, 1, timeout_ms) != 1) return false;
  return (arrivals_drain() & 1u) != 0;
}

TEST(Arrivals, AWaylandSocketAppearingIsAnnouncedAndReadyOnlyWhenItListens) {
  const std::string base = make_temp_folder("lb-arrivals");
  ASSERT_FALSE(base.empty());
  const std::string runtime = base + "/runtime";  // does not exist yet
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("WAYLAND_DISPLAY", "wayland-7", 1);
  unsetenv("DISPLAY");
  arrivals_watch_all();
  arrivals_drain();
  EXPECT_FALSE(announced(50)) << "nothing happened yet";

  // The directory comes first (nothing to announce), then the socket.
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  EXPECT_FALSE(announced(200)) << "a directory alone is no display";
  const std::string socket_path = runtime + "/wayland-7";
  int fd = bind_socket(socket_path, false);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(announced(2000)) << "the socket's appearing was not announced";
  EXPECT_FALSE(arrivals_ready(0)) << "a socket that does not listen is not ready";
  listen(fd, 4);
  EXPECT_TRUE(arrivals_ready(0));

  // Other names in the directory are not announced.
  const int other = bind_socket(runtime + "/wayland-8", true);
  EXPECT_FALSE(announced(200));

  // A socket file left by a server that died takes no connections either.
  close(fd);
  EXPECT_FALSE(arrivals_ready(0)) << "a socket file whose server is gone is not ready";

  // The directory goes and comes back with the socket already in it (a session restart).
  close(other);
  unlink(socket_path.c_str());
  unlink((runtime + "/wayland-8").c_str());
  ASSERT_EQ(rmdir(runtime.c_str()), 0);
  announced(200);  // the removal re-arms the watch on the parent
  const std::string staging = base + "/staging";
  ASSERT_EQ(mkdir(staging.c_str(), 0700), 0);
  fd = bind_socket(staging + "/wayland-7", true);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(rename(staging.c_str(), runtime.c_str()), 0);
  EXPECT_TRUE(announced(2000)) << "a directory that came back with the socket in it";

  close(fd);
  unlink(socket_path.c_str());
  rmdir(runtime.c_str());
  rmdir(base.c_str());
  unsetenv("WAYLAND_DISPLAY");
  DisplayWatch watches[4];
  EXPECT_EQ(arrivals_watches(1, watches, 4), 0) << "the environment names nothing now";
}

}  // namespace
