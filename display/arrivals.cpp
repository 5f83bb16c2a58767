// Displays that may appear: the Wayland socket of WAYLAND_DISPLAY and the X11 socket of
// DISPLAY, each watched with inotify on the directory that holds it (a socket file cannot
// be watched before it exists; its directory can). A directory that does not exist yet
// (/tmp/.X11-unix before the first X server) is watched for in its parent instead, and a
// directory that goes away is watched for again the same way. For KMS, the kernel's uevents
// announce a DRM card appearing and a connector being plugged (display/uevent.h).
//
// To add a source, add a row to kSources below with its rank in the chooser's order;
// nothing else changes.
#include "display/arrivals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/uevent.h"

namespace {

// One socket file that may appear: an inotify descriptor with one watch, on the directory
// when it exists, else on its parent for the directory's creation.
struct SocketWatch {
  int fd = -1;
  int wd = -1;
  bool on_parent = false;  // the watch waits for the directory itself to appear
  ArrivalPath path{};      // what is watched now (empty: nothing)
};

void split_parent(const char* dir, char* parent, size_t parent_size, const char** base) {
  const char* slash = std::strrchr(dir, '/');
  if (slash == nullptr || slash == dir) {
    std::snprintf(parent, parent_size, "/");
  } else {
    std::snprintf(parent, parent_size, "%.*s", static_cast<int>(slash - dir), dir);
  }
  *base = slash != nullptr ? slash + 1 : dir;
}

void unwatch(SocketWatch* w) {
  if (w->fd >= 0 && w->wd >= 0) inotify_rm_watch(w->fd, w->wd);
  w->wd = -1;
  w->on_parent = false;
}

// Puts the one watch where it belongs now. True when it sits on the directory itself.
bool arm(SocketWatch* w) {
  if (w->fd < 0 || w->wd >= 0 || w->path.dir[0] == '\0') return w->wd >= 0 && !w->on_parent;
  constexpr uint32_t kDirMask =
      IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  w->wd = inotify_add_watch(w->fd, w->path.dir, kDirMask);
  if (w->wd >= 0) {
    w->on_parent = false;
    return true;
  }
  char parent[256];
  const char* base = nullptr;
  split_parent(w->path.dir, parent, sizeof parent, &base);
  w->wd = inotify_add_watch(w->fd, parent, IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
  w->on_parent = w->wd >= 0;
  return false;
}

bool socket_exists(const ArrivalPath& path) {
  char full[400];
  std::snprintf(full, sizeof full, "%s/%s", path.dir, path.name);
  struct stat st {};
  return stat(full, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Watches what `locate` names now; a changed environment moves the watch.
int watch_socket(SocketWatch* w, bool (*locate)(ArrivalPath*)) {
  ArrivalPath now{};
  if (!locate(&now)) now = ArrivalPath{};
  if (std::strcmp(now.dir, w->path.dir) != 0 || std::strcmp(now.name, w->path.name) != 0) {
    unwatch(w);
    w->path = now;
  }
  if (w->path.dir[0] == '\0') return -1;
  if (w->fd < 0) {
    w->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w->fd < 0) return -1;
  }
  arm(w);
  return w->wd >= 0 ? w->fd : -1;
}

bool drain_socket(SocketWatch* w) {
  if (w->fd < 0) return false;
  bool maybe = false;
  bool rearm = false;
  const char* dir_base = nullptr;
  char parent[256];
  split_parent(w->path.dir, parent, sizeof parent, &dir_base);
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = read(w->fd, buffer, sizeof buffer);
    if (got <= 0) break;  // EAGAIN: all read
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        maybe = true;  // events were lost: anything may have happened
        continue;
      }
      if (event->wd != w->wd) continue;  // a watch removed earlier
      const char* name = event->len > 0 ? event->name : "";
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        rearm = true;  // the directory went: wait for it to come back
      } else if (w->on_parent) {
        if (std::strcmp(name, dir_base) == 0) rearm = true;
      } else if (std::strcmp(name, w->path.name) == 0) {
        maybe = true;
      }
    }
  }
  if (rearm) {
    unwatch(w);
    // A directory that came back may already hold the socket.
    if (arm(w) && socket_exists(w->path)) maybe = true;
  }
  return maybe;
}

// Whether the socket takes connections now (a server that has bound its socket but not yet
// listens, or a file left by a server that died, refuses them).
bool socket_ready(bool (*locate)(ArrivalPath*)) {
  ArrivalPath path{};
  if (!locate(&path)) return false;  // the environment names no socket that could answer
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int n = std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", path.dir,
                              path.name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof address.sun_path) return true;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = errno;
  close(fd);
  return result == 0 || error == EINPROGRESS || error == EAGAIN;
}

SocketWatch g_wayland;
SocketWatch g_x11;

int wayland_watch() { return watch_socket(&g_wayland, arrival_wayland_path); }
bool wayland_drain() { return drain_socket(&g_wayland); }
bool wayland_ready() { return socket_ready(arrival_wayland_path); }
int x11_watch() { return watch_socket(&g_x11, arrival_x11_path); }
bool x11_drain() { return drain_socket(&g_x11); }
bool x11_ready() { return socket_ready(arrival_x11_path); }

// One socket for the whole run, opened at the first watch; -1 when the system offers none
// (then a display plugged in later is found only at the next open).
int g_uevents = -1;
bool g_uevents_tried = false;

int drm_watch() {
  if (!g_uevents_tried) {
    g_uevents_tried = true;
    g_uevents = uevent_open();
  }
  return g_uevents;
}
bool drm_drain() { return g_uevents >= 0 && uevent_drain_drm(g_uevents); }

const ArrivalSource kSources[] = {
    {"Wayland socket", 0, wayland_watch, wayland_drain, wayland_ready},
    {"X11 socket", 1, x11_watch, x11_drain, x11_ready},
    {"DRM uevents", 2, drm_watch, drm_drain, nullptr},
};

bool set_path(ArrivalPath* path, const char* dir, size_t dir_length, const char* name) {
  if (dir_length == 0 || dir_length >= sizeof path->dir || name[0] == '\0' ||
      std::strlen(name) >= sizeof path->name || std::strchr(name, '/') != nullptr) {
    return false;
  }
  std::memcpy(path->dir, dir, dir_length);
  path->dir[dir_length] = '\0';
  std::snprintf(path->name, sizeof path->name, "%s", name);
  return true;
}

}  // namespace

bool arrival_wayland_path(ArrivalPath* path) {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  if (display == nullptr || display[0] == '\0') return false;
  if (display[0] == '/') {
    const char* slash = std::strrchr(display, '/');
    return set_path(path, display, slash == display ? 1 : static_cast<size_t>(slash - display),
                    slash + 1);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return false;
  size_t length = std::strlen(runtime);
  while (length > 1 && runtime[length - 1] == '/') --length;
  return set_path(path, runtime, length, display);
}

// Local forms only: ":N", ":N.S", "unix:N" (a host name means TCP, which no file announces).
bool arrival_x11_path(ArrivalPath* path) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) return false;
  const char* colon = std::strrchr(display, ':');
  if (colon == nullptr) return false;
  const size_t host = static_cast<size_t>(colon - display);
  if (!(host == 0 || (host == 4 && std::strncmp(display, "unix", 4) == 0))) return false;
  const char* digits = colon + 1;
  size_t count = 0;
  while (digits[count] >= '0' && digits[count] <= '9') ++count;
  if (count == 0 || count > 9 || (digits[count] != '\0' && digits[count] != '.')) return false;
  char name[16];
  std::snprintf(name, sizeof name, "X%.*s", static_cast<int>(count), digits);
  static const char kDir[] = "/tmp/.X11-unix";
  return set_path(path, kDir, sizeof kDir - 1, name);
}

void arrivals_watch_all() {
  for (const ArrivalSource& source : kSources) source.watch();
}

int32_t arrivals_watches(int32_t rank, DisplayWatch* watches, int32_t max) {
  int32_t n = 0;
  for (const ArrivalSource& source : kSources) {
    if (n >= max) break;
    if (source.rank >= rank) continue;
    const int fd = source.watch();
    if (fd >= 0) watches[n++] = DisplayWatch{fd, POLLIN};
  }
  return n;
}

uint32_t arrivals_drain() {
  uint32_t mask = 0;
  for (const ArrivalSource& source : kSources) {
    if (source.drain()) mask |= 1u << source.rank;
  }
  return mask;
}

bool arrivals_ready(int32_t rank) {
  for (const ArrivalSource& source : kSources) {
    if (source.rank == rank && source.ready != nullptr) return source.ready();
  }
  return true;
}

bool arrivals_watched(int32_t rank) {
  for (const ArrivalSource& source : kSources) {
    if (source.rank == rank) return true;
  }
  return false;
}
