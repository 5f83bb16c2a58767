// Runs inside the test VM (vkms loaded): lights the display with a known primary plane and
// the writeback connector, runs the built lanternboard against it, and writes what it saw
// to the results disk for the host to check: composited frames read back through
// writeback, a report of key=value lines, and the program's standard error.
//
// usage: kms_vm_driver overlay|fallback|comings LANTERNBOARD RESULTS_DEVICE
//   overlay:  vkms with overlay planes; pixels, 80/81, SIGTERM, the flip pacing, another
//             DRM master, the choice with DISPLAY/WAYLAND_DISPLAY naming nothing, and the
//             program setting the mode itself on a dark display.
//   fallback: vkms without overlay planes; the frame on the primary plane.
//   comings:  the display comes and goes under an unprivileged program: the card appearing
//             after the program started (init leaves vkms to this driver), another master at
//             start and released, a later program taking the display and exiting, the
//             connector unplugged and plugged (the test vkms's knobs), the preferred mode
//             changing, and the wake-ups of a still picture.
//
// Reading the composited output without being DRM master: the test build of vkms keeps the
// writeback buffer attached at mode set and writes each composed frame into it while CRC
// capture (debugfs) keeps the composer on.
#include <drm_fourcc.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kCard = "/dev/dri/card0";
constexpr const char* kCrcDir = "/sys/kernel/debug/dri/0/crtc-0/crc";
constexpr const char* kTrace = "/sys/kernel/tracing";
// The primary plane's colour: the picture the program's frame is composited over.
constexpr uint32_t kPrimaryColour = 0xff305070;

// The results: named records, written to the disk at the end.
std::string results;
std::string report;

void record(const std::string& name, const void* data, size_t size) {
  results += "LBREC " + name + " " + std::to_string(size) + "\n";
  results.append(static_cast<const char*>(data), size);
}

void note(const std::string& key, const std::string& value) {
  report += key + "=" + value + "\n";
  std::fprintf(stderr, "driver: %s=%s\n", key.c_str(), value.c_str());
}
void note(const std::string& key, long long value) { note(key, std::to_string(value)); }

void sleep_ms(int ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

bool write_file(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

std::string read_file(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

uint32_t prop_id(int fd, uint32_t object, uint32_t type, const char* name,
                 uint64_t* value = nullptr) {
  drmModeObjectProperties* props = drmModeObjectGetProperties(fd, object, type);
  uint32_t id = 0;
  for (uint32_t i = 0; props != nullptr && i < props->count_props && id == 0; ++i) {
    drmModePropertyRes* p = drmModeGetProperty(fd, props->props[i]);
    if (p != nullptr && std::strcmp(p->name, name) == 0) {
      id = p->prop_id;
      if (value != nullptr) *value = props->prop_values[i];
    }
    drmModeFreeProperty(p);
  }
  drmModeFreeObjectProperties(props);
  return id;
}

struct Dumb {
  uint32_t handle = 0, fb = 0, pitch = 0;
  uint64_t size = 0;
  uint8_t* map = nullptr;
};

bool make_dumb(int fd, uint32_t w, uint32_t h, uint32_t format, Dumb* d) {
  drm_mode_create_dumb create{};
  create.width = w;
  create.height = h;
  create.bpp = 32;
  if (drmIoctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &create) != 0) return false;
  d->handle = create.handle;
  d->pitch = create.pitch;
  d->size = create.size;
  const uint32_t handles[4] = {d->handle}, pitches[4] = {d->pitch}, offsets[4] = {0};
  if (drmModeAddFB2(fd, w, h, format, handles, pitches, offsets, &d->fb, 0) != 0) return false;
  drm_mode_map_dumb map{};
  map.handle = d->handle;
  if (drmIoctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0) return false;
  void* p = mmap(nullptr, d->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                 static_cast<off_t>(map.offset));
  if (p == MAP_FAILED) return false;
  d->map = static_cast<uint8_t*>(p);
  return true;
}

// The display as the driver set it up.
struct Display {
  int fd = -1;
  uint32_t crtc = 0, connector = 0, writeback = 0, primary = 0;
  drmModeModeInfo mode{};
  uint32_t width = 0, height = 0;
  Dumb primary_fb, writeback_fb;
  std::vector<uint32_t> overlays;
};

bool setup(Display* d) {
  d->fd = open(kCard, O_RDWR | O_CLOEXEC);
  if (d->fd < 0) return false;
  drmSetClientCap(d->fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1);
  drmSetClientCap(d->fd, DRM_CLIENT_CAP_ATOMIC, 1);
  drmSetClientCap(d->fd, DRM_CLIENT_CAP_WRITEBACK_CONNECTORS, 1);
  drmModeRes* res = drmModeGetResources(d->fd);
  if (res == nullptr || res->count_crtcs < 1) return false;
  d->crtc = res->crtcs[0];
  for (int i = 0; i < res->count_connectors; ++i) {
    drmModeConnector* c = drmModeGetConnector(d->fd, res->connectors[i]);
    if (c == nullptr) continue;
    if (c->connector_type == DRM_MODE_CONNECTOR_WRITEBACK) {
      d->writeback = c->connector_id;
    } else if (c->count_modes > 0) {
      d->connector = c->connector_id;
      d->mode = c->modes[0];
      for (int m = 0; m < c->count_modes; ++m) {
        if (c->modes[m].type & DRM_MODE_TYPE_PREFERRED) {
          d->mode = c->modes[m];
          break;
        }
      }
    }
    drmModeFreeConnector(c);
  }
  drmModeFreeResources(res);
  d->width = d->mode.hdisplay;
  d->height = d->mode.vdisplay;
  drmModePlaneRes* planes = drmModeGetPlaneResources(d->fd);
  for (uint32_t i = 0; planes != nullptr && i < planes->count_planes; ++i) {
    uint64_t type = 0;
    prop_id(d->fd, planes->planes[i], DRM_MODE_OBJECT_PLANE, "type", &type);
    if (type == DRM_PLANE_TYPE_PRIMARY) d->primary = planes->planes[i];
    if (type == DRM_PLANE_TYPE_OVERLAY) d->overlays.push_back(planes->planes[i]);
  }
  drmModeFreePlaneResources(planes);
  note("overlay_planes", static_cast<long long>(d->overlays.size()));
  if (d->connector == 0 || d->writeback == 0 || d->primary == 0) return false;
  if (!make_dumb(d->fd, d->width, d->height, DRM_FORMAT_XRGB8888, &d->primary_fb) ||
      !make_dumb(d->fd, d->width, d->height, DRM_FORMAT_XRGB8888, &d->writeback_fb)) {
    return false;
  }
  for (uint32_t y = 0; y < d->height; ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(d->primary_fb.map + y * d->primary_fb.pitch);
    for (uint32_t x = 0; x < d->width; ++x) row[x] = kPrimaryColour;
  }
  uint32_t blob = 0;
  if (drmModeCreatePropertyBlob(d->fd, &d->mode, sizeof d->mode, &blob) != 0) return false;
  drmModeAtomicReq* r = drmModeAtomicAlloc();
  auto add = [&](uint32_t obj, uint32_t type, const char* name, uint64_t value) {
    drmModeAtomicAddProperty(r, obj, prop_id(d->fd, obj, type, name), value);
  };
  add(d->crtc, DRM_MODE_OBJECT_CRTC, "MODE_ID", blob);
  add(d->crtc, DRM_MODE_OBJECT_CRTC, "ACTIVE", 1);
  add(d->connector, DRM_MODE_OBJECT_CONNECTOR, "CRTC_ID", d->crtc);
  add(d->writeback, DRM_MODE_OBJECT_CONNECTOR, "CRTC_ID", d->crtc);
  add(d->writeback, DRM_MODE_OBJECT_CONNECTOR, "WRITEBACK_FB_ID", d->writeback_fb.fb);
  const uint32_t p = d->primary;
  add(p, DRM_MODE_OBJECT_PLANE, "FB_ID", d->primary_fb.fb);
  add(p, DRM_MODE_OBJECT_PLANE, "CRTC_ID", d->crtc);
  add(p, DRM_MODE_OBJECT_PLANE, "SRC_X", 0);
  add(p, DRM_MODE_OBJECT_PLANE, "SRC_Y", 0);
  add(p, DRM_MODE_OBJECT_PLANE, "SRC_W", static_cast<uint64_t>(d->width) << 16);
  add(p, DRM_MODE_OBJECT_PLANE, "SRC_H", static_cast<uint64_t>(d->height) << 16);
  add(p, DRM_MODE_OBJECT_PLANE, "CRTC_X", 0);
  add(p, DRM_MODE_OBJECT_PLANE, "CRTC_Y", 0);
  add(p, DRM_MODE_OBJECT_PLANE, "CRTC_W", d->width);
  add(p, DRM_MODE_OBJECT_PLANE, "CRTC_H", d->height);
  const int ret = drmModeAtomicCommit(d->fd, r, DRM_MODE_ATOMIC_ALLOW_MODESET, nullptr);
  drmModeAtomicFree(r);
  note("setup_commit", ret == 0 ? "ok" : std::strerror(errno));
  return ret == 0;
}

// The CRTC and planes as the kernel reports them now.
std::string display_state(const Display& d) {
  std::string s;
  drmModeCrtc* c = drmModeGetCrtc(d.fd, d.crtc);
  if (c != nullptr) {
    s += "crtc:" + std::string(c->mode_valid ? "on " : "off ") + std::to_string(c->mode.hdisplay) +
         "x" + std::to_string(c->mode.vdisplay);
    drmModeFreeCrtc(c);
  }
  drmModePlane* p = drmModeGetPlane(d.fd, d.primary);
  if (p != nullptr) {
    s += std::string(" primary:") + (p->fb_id == d.primary_fb.fb ? "ours"
                                     : p->fb_id == 0             ? "none"
                                                                 : "other");
    drmModeFreePlane(p);
  }
  int used = 0;
  for (uint32_t id : d.overlays) {
    drmModePlane* o = drmModeGetPlane(d.fd, id);
    if (o != nullptr && o->fb_id != 0 && o->crtc_id == d.crtc) ++used;
    drmModeFreePlane(o);
  }
  s += " overlays_in_use:" + std::to_string(used);
  return s;
}

// The FB_DAMAGE_CLIPS of the overlay plane in use: "none", or how many rectangles and
// whether each is a non-empty part of the display.
std::string damage_clips(const Display& d) {
  for (uint32_t id : d.overlays) {
    drmModePlane* o = drmModeGetPlane(d.fd, id);
    const bool used = o != nullptr && o->fb_id != 0;
    drmModeFreePlane(o);
    if (!used) continue;
    uint64_t blob_id = 0;
    prop_id(d.fd, id, DRM_MODE_OBJECT_PLANE, "FB_DAMAGE_CLIPS", &blob_id);
    if (blob_id == 0) return "none";
    drmModePropertyBlobRes* blob = drmModeGetPropertyBlob(d.fd, static_cast<uint32_t>(blob_id));
    if (blob == nullptr) return "unreadable";
    const size_t n = blob->length / sizeof(drm_mode_rect);
    bool inside = n > 0 && blob->length % sizeof(drm_mode_rect) == 0;
    for (size_t i = 0; i < n; ++i) {
      drm_mode_rect r;
      std::memcpy(&r, static_cast<const char*>(blob->data) + i * sizeof r, sizeof r);
      inside = inside && r.x1 >= 0 && r.y1 >= 0 && r.x1 < r.x2 && r.y1 < r.y2 &&
               r.x2 <= static_cast<int32_t>(d.width) && r.y2 <= static_cast<int32_t>(d.height);
    }
    drmModeFreePropertyBlob(blob);
    return std::to_string(n) + (inside ? " inside" : " outside");
  }
  return "no overlay in use";
}

// One composited frame through the sticky writeback buffer, read until two reads a few
// frames apart agree (the pictures read are static).
bool snapshot(const Display& d, const std::string& name) {
  if (!write_file(std::string(kCrcDir) + "/control", "auto")) {
    note("snapshot_" + name, "cannot set the CRC source");
    return false;
  }
  const int data = open((std::string(kCrcDir) + "/data").c_str(), O_RDONLY | O_CLOEXEC);
  if (data < 0) {
    note("snapshot_" + name, std::string("cannot open crc/data: ") + std::strerror(errno));
    return false;
  }
  auto frames = [&](int n) {
    char line[64];
    for (int i = 0; i < n; ++i) {
      pollfd p{data, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0 || read(data, line, sizeof line) <= 0) return false;
    }
    return true;
  };
  const size_t bytes = static_cast<size_t>(d.writeback_fb.pitch) * d.height;
  std::vector<uint8_t> a(bytes), b(bytes);
  bool stable = false;
  frames(3);
  std::memcpy(a.data(), d.writeback_fb.map, bytes);
  for (int attempt = 0; attempt < 20 && !stable; ++attempt) {
    frames(2);
    std::memcpy(b.data(), d.writeback_fb.map, bytes);
    stable = a == b;
    a.swap(b);
  }
  close(data);
  // Rows packed to width words for the host.
  std::vector<uint32_t> packed(static_cast<size_t>(d.width) * d.height);
  for (uint32_t y = 0; y < d.height; ++y) {
    std::memcpy(&packed[static_cast<size_t>(y) * d.width], a.data() + y * d.writeback_fb.pitch,
                d.width * 4u);
  }
  record(name + ".raw", packed.data(), packed.size() * 4);
  note("snapshot_" + name, stable ? "stable" : "unstable");
  return stable;
}

struct Program {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
  std::string err_text;
};

// Starts lanternboard with the given environment additions, as user `uid` unless it is 0;
// waits for its start-up line.
bool start(const char* path, const std::vector<std::string>& env, Program* p, uid_t uid = 0) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return false;
  }
  p->pid = fork();
  if (p->pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
    execl(path, path, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  p->in = in[1];
  p->out = out[0];
  p->err = err[0];
  fcntl(p->err, F_SETFL, O_NONBLOCK);
  pollfd pf{p->out, POLLIN, 0};
  char line[128];
  return poll(&pf, 1, 10000) > 0 && read(p->out, line, sizeof line) > 0;
}

void drain_err(Program* p) {
  char buffer[4096];
  ssize_t n;
  while ((n = read(p->err, buffer, sizeof buffer)) > 0)
    p->err_text.append(buffer, static_cast<size_t>(n));
}

bool send(Program* p, const char* command) {
  const size_t n = std::strlen(command);
  const bool ok = write(p->in, command, n) == static_cast<ssize_t>(n);
  sleep_ms(400);  // at most one command per read: the program reads every pass
  return ok;
}

// SIGTERM, then the exit status (or -1 when it did not exit within 10 s).
int stop(Program* p, const std::string& name) {
  kill(p->pid, SIGTERM);
  int status = 0;
  int code = -1;
  for (int i = 0; i < 100; ++i) {
    const pid_t done = waitpid(p->pid, &status, WNOHANG);
    if (done == p->pid) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    sleep_ms(100);
  }
  if (code == -1) {
    kill(p->pid, SIGKILL);
    waitpid(p->pid, &status, 0);
  }
  drain_err(p);
  record(name + ".stderr", p->err_text.data(), p->err_text.size());
  close(p->in);
  close(p->out);
  close(p->err);
  note(name + "_exit", code);
  return code;
}

// Lanternboard's page-flip events as the vblank code delivered them, in order of their
// vblank sequence numbers.
void trace_on() {
  write_file(std::string(kTrace) + "/trace", "");
  write_file(std::string(kTrace) + "/events/drm/drm_vblank_event_delivered/enable", "1");
  write_file(std::string(kTrace) + "/tracing_on", "1");
}

void trace_off_and_note() {
  write_file(std::string(kTrace) + "/tracing_on", "0");
  const std::string trace = read_file(std::string(kTrace) + "/trace");
  std::vector<long long> seqs;
  for (size_t at = trace.find("seq="); at != std::string::npos; at = trace.find("seq=", at + 4)) {
    seqs.push_back(std::atoll(trace.c_str() + at + 4));
  }
  long long longest = seqs.empty() ? 0 : 1, run = 1, skipped = 0;
  for (size_t i = 1; i < seqs.size(); ++i) {
    if (seqs[i] == seqs[i - 1] + 1) {
      if (++run > longest) longest = run;
    } else {
      run = 1;
      skipped += seqs[i] > seqs[i - 1] ? seqs[i] - seqs[i - 1] - 1 : 0;
    }
  }
  note("flips", static_cast<long long>(seqs.size()));
  note("flips_vblanks", seqs.empty() ? 0 : seqs.back() - seqs.front() + 1);
  note("flips_longest_run", longest);
  note("flips_vblanks_missed", skipped);
}

// Static picture: emergency box centred, no clock, a ticker band of one space at y 40.
constexpr const char* kStatic = "0 0 1 5 1 1 1 0 40 0 2 0 30 ALERT  \n";
// A still picture: the emergency box alone, centred; nothing moves, so nothing is drawn
// again until something changes.
constexpr const char* kStill = "0 0 0 5 1 1 ALERT\n";
// A running ticker: "Hello world" at y 300, 2 pixels a frame.
constexpr const char* kTicker = "1 0 1 11 0 300 0 1 0 30 Hello world\n";

bool take_master(const Display& d) { return drmSetMaster(d.fd) == 0; }

// Turns the display dark (the writeback connector detached too), as master.
bool darken(const Display& d) {
  drmModeAtomicReq* r = drmModeAtomicAlloc();
  auto add = [&](uint32_t obj, uint32_t type, const char* name, uint64_t value) {
    drmModeAtomicAddProperty(r, obj, prop_id(d.fd, obj, type, name), value);
  };
  add(d.primary, DRM_MODE_OBJECT_PLANE, "FB_ID", 0);
  add(d.primary, DRM_MODE_OBJECT_PLANE, "CRTC_ID", 0);
  add(d.connector, DRM_MODE_OBJECT_CONNECTOR, "CRTC_ID", 0);
  add(d.writeback, DRM_MODE_OBJECT_CONNECTOR, "CRTC_ID", 0);
  add(d.crtc, DRM_MODE_OBJECT_CRTC, "ACTIVE", 0);
  add(d.crtc, DRM_MODE_OBJECT_CRTC, "MODE_ID", 0);
  const int ret = drmModeAtomicCommit(d.fd, r, DRM_MODE_ATOMIC_ALLOW_MODESET, nullptr);
  drmModeAtomicFree(r);
  note("darken_commit", ret == 0 ? "ok" : std::strerror(errno));
  return ret == 0;
}

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Which overlay planes show a framebuffer on the CRTC, by their index: "" or "0 7".
std::string overlays_used(const Display& d) {
  std::string s;
  for (size_t i = 0; i < d.overlays.size(); ++i) {
    drmModePlane* o = drmModeGetPlane(d.fd, d.overlays[i]);
    if (o != nullptr && o->fb_id != 0 && o->crtc_id == d.crtc) {
      if (!s.empty()) s += ' ';
      s += std::to_string(i);
    }
    drmModeFreePlane(o);
  }
  return s;
}

// Milliseconds until `look` reads `want` (polled every 20 ms), or -1 after `limit_ms`.
long long until(const Display& d, std::string (*look)(const Display&), const std::string& want,
                int limit_ms) {
  const int64_t start_ms = now_ms();
  while (now_ms() - start_ms <= limit_ms) {
    if (look(d) == want) return now_ms() - start_ms;
    sleep_ms(20);
  }
  return -1;
}

long long until_state(const Display& d, const std::string& want, int limit_ms) {
  return until(d, display_state, want, limit_ms);
}

void run_overlay(const Display& d, const char* lanternboard) {
  // Another process (this one) holds DRM master: one line, headless, still answering.
  {
    Program p;
    if (!start(lanternboard, {}, &p)) note("master_start", "failed");
    send(&p, "bogus\n");
    sleep_ms(300);
    note("master_state", display_state(d));
    stop(&p, "master");
  }
  drmDropMaster(d.fd);

  // The frame on an overlay plane, chosen past a DISPLAY and a WAYLAND_DISPLAY that name
  // nothing.
  Program p;
  if (!start(lanternboard, {"DISPLAY=:7", "WAYLAND_DISPLAY=lb-test-none"}, &p)) {
    note("main_start", "failed");
  }
  send(&p, kStatic);
  sleep_ms(500);
  note("static_state", display_state(d));
  note("static_damage_clips", damage_clips(d));
  snapshot(d, "static");
  send(&p, "80\n");
  note("removed_state", display_state(d));
  snapshot(d, "removed");
  send(&p, "81\n");
  sleep_ms(300);
  note("restored_state", display_state(d));
  snapshot(d, "restored");

  // Pacing: the running ticker flips once per vblank.
  send(&p, kTicker);
  trace_on();
  sleep_ms(4000);
  trace_off_and_note();
  // The display fails one commit under the running ticker: one line, then back by itself.
  write_file("/sys/module/vkms/parameters/fail_commits", "1");
  note("failed_gone_ms", until_state(d, "crtc:on 1024x768 primary:ours overlays_in_use:0", 1000));
  note("failed_back_ms", until_state(d, "crtc:on 1024x768 primary:ours overlays_in_use:1", 3000));
  send(&p, "bogus\n");
  stop(&p, "main");
  note("after_exit_state", display_state(d));
  snapshot(d, "after_exit");

  // A dark display: the program sets the preferred mode itself and turns it off again.
  if (!take_master(d)) note("retake_master", std::strerror(errno));
  darken(d);
  drmDropMaster(d.fd);
  note("dark_state", display_state(d));
  Program q;
  if (!start(lanternboard, {}, &q)) note("dark_start", "failed");
  send(&q, kStatic);
  sleep_ms(300);
  note("lit_state", display_state(d));
  stop(&q, "dark");
  note("dark_after_exit_state", display_state(d));
}

void run_fallback(const Display& d, const char* lanternboard) {
  drmDropMaster(d.fd);
  Program p;
  if (!start(lanternboard, {}, &p)) note("main_start", "failed");
  send(&p, kStatic);
  sleep_ms(500);
  note("static_state", display_state(d));
  snapshot(d, "static");
  stop(&p, "main");
  note("after_exit_state", display_state(d));
  snapshot(d, "after_exit");
}

void knob(const char* name, const char* value) {
  if (!write_file(std::string("/sys/module/vkms/parameters/") + name, value))
    note(std::string("knob_") + name, std::strerror(errno));
}

// The frame of the highest overlay plane in use (lanternboard's), read back through GETFB2
// (root may map another client's buffer), packed to width words; empty when there is none
// or it cannot be read. `size` says which.
std::vector<uint32_t> overlay_pixels(const Display& d, std::string* size) {
  std::vector<uint32_t> packed;
  *size = "no overlay in use";
  for (size_t i = d.overlays.size(); i-- > 0;) {
    drmModePlane* o = drmModeGetPlane(d.fd, d.overlays[i]);
    const uint32_t fb_id = o != nullptr && o->crtc_id == d.crtc ? o->fb_id : 0;
    drmModeFreePlane(o);
    if (fb_id == 0) continue;
    drmModeFB2* fb = drmModeGetFB2(d.fd, fb_id);
    *size = "unreadable";
    if (fb == nullptr || fb->handles[0] == 0) {
      drmModeFreeFB2(fb);
      return packed;
    }
    drm_mode_map_dumb map{};
    map.handle = fb->handles[0];
    const size_t bytes = static_cast<size_t>(fb->pitches[0]) * fb->height;
    void* pixels = MAP_FAILED;
    if (drmIoctl(d.fd, DRM_IOCTL_MODE_MAP_DUMB, &map) == 0) {
      pixels = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, d.fd, static_cast<off_t>(map.offset));
    }
    if (pixels != MAP_FAILED) {
      packed.resize(static_cast<size_t>(fb->width) * fb->height);
      for (uint32_t y = 0; y < fb->height; ++y) {
        std::memcpy(&packed[static_cast<size_t>(y) * fb->width],
                    static_cast<const uint8_t*>(pixels) + y * fb->pitches[0], fb->width * 4u);
      }
      munmap(pixels, bytes);
      *size = std::to_string(fb->width) + "x" + std::to_string(fb->height);
    }
    drm_gem_close close_handle{};
    close_handle.handle = fb->handles[0];
    drmIoctl(d.fd, DRM_IOCTL_GEM_CLOSE, &close_handle);
    drmModeFreeFB2(fb);
    return packed;
  }
  return packed;
}

void record_overlay(const Display& d, const std::string& name) {
  std::string size;
  const std::vector<uint32_t> pixels = overlay_pixels(d, &size);
  if (!pixels.empty()) record(name + ".raw", pixels.data(), pixels.size() * 4);
  note(name + "_size", size);
}

// display_state, and whether the program's plane shows a drawn frame yet (" drawn") or the
// blank buffer that open puts up first (" blank").
std::string shown_state(const Display& d) {
  std::string size;
  const std::vector<uint32_t> pixels = overlay_pixels(d, &size);
  bool drawn = false;
  for (const uint32_t word : pixels) drawn = drawn || word != 0;
  return display_state(d) + (drawn ? " drawn" : " blank");
}

// Voluntary and involuntary context switches of a process so far.
long long context_switches(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  long long total = 0;
  for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
    const size_t at = status.find(key);
    if (at != std::string::npos) total += std::atoll(status.c_str() + at + std::strlen(key));
  }
  return total;
}

// The colour the program that takes the display over shows on its own plane.
constexpr uint32_t kTakerColour = 0xff60a020;

// A program that starts later and takes the display: it opens the card (becoming master if
// nobody is), lights the mode again with a modeset and shows an opaque plane of its own,
// says how it went on `report_fd`, and exits when `go_fd` is closed.
[[noreturn]] void taker(const Display& d, int report_fd, int go_fd) {
  const int64_t start_ms = now_ms();
  std::string said;
  const int fd = open(kCard, O_RDWR | O_CLOEXEC);
  // Master within 1 s, as a desktop would ask for it.
  bool master = fd >= 0 && drmIsMaster(fd);
  while (fd >= 0 && !master && now_ms() - start_ms < 1000) {
    sleep_ms(10);
    master = drmSetMaster(fd) == 0;
  }
  said += std::string("taker_master=") + (master ? "yes" : "no") + "\n";
  drmSetClientCap(fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1);
  drmSetClientCap(fd, DRM_CLIENT_CAP_ATOMIC, 1);
  Dumb own;
  int ret = -1;
  if (master && make_dumb(fd, d.width, d.height, DRM_FORMAT_XRGB8888, &own)) {
    for (uint32_t y = 0; y < d.height; ++y) {
      uint32_t* row = reinterpret_cast<uint32_t*>(own.map + y * own.pitch);
      for (uint32_t x = 0; x < d.width; ++x) row[x] = kTakerColour;
    }
    uint32_t blob = 0;
    drmModeCreatePropertyBlob(fd, &d.mode, sizeof d.mode, &blob);
    drmModeAtomicReq* r = drmModeAtomicAlloc();
    auto add = [&](uint32_t obj, uint32_t type, const char* name, uint64_t value) {
      drmModeAtomicAddProperty(r, obj, prop_id(fd, obj, type, name), value);
    };
    const uint32_t p = d.overlays.empty() ? d.primary : d.overlays[0];
    add(d.crtc, DRM_MODE_OBJECT_CRTC, "MODE_ID", blob);
    add(d.crtc, DRM_MODE_OBJECT_CRTC, "ACTIVE", 1);
    add(p, DRM_MODE_OBJECT_PLANE, "FB_ID", own.fb);
    add(p, DRM_MODE_OBJECT_PLANE, "CRTC_ID", d.crtc);
    add(p, DRM_MODE_OBJECT_PLANE, "SRC_X", 0);
    add(p, DRM_MODE_OBJECT_PLANE, "SRC_Y", 0);
    add(p, DRM_MODE_OBJECT_PLANE, "SRC_W", static_cast<uint64_t>(d.width) << 16);
    add(p, DRM_MODE_OBJECT_PLANE, "SRC_H", static_cast<uint64_t>(d.height) << 16);
    add(p, DRM_MODE_OBJECT_PLANE, "CRTC_X", 0);
    add(p, DRM_MODE_OBJECT_PLANE, "CRTC_Y", 0);
    add(p, DRM_MODE_OBJECT_PLANE, "CRTC_W", d.width);
    add(p, DRM_MODE_OBJECT_PLANE, "CRTC_H", d.height);
    ret = drmModeAtomicCommit(fd, r, DRM_MODE_ATOMIC_ALLOW_MODESET, nullptr);
    if (ret != 0) ret = errno;
    drmModeAtomicFree(r);
  }
  said += "taker_modeset=" + std::string(ret == 0 ? "ok" : std::strerror(ret)) + "\n";
  said += "taker_ms=" + std::to_string(now_ms() - start_ms) + "\n";
  if (write(report_fd, said.data(), said.size()) < 0) _exit(1);
  close(report_fd);
  char c;
  while (read(go_fd, &c, 1) > 0) {
  }
  _exit(0);  // closing the card gives master up and takes the taker's plane off
}

// The program runs as an ordinary user: master is taken back without root.
constexpr uid_t kUser = 65534;

// Before the card exists (vkms not loaded yet, like a display driver that probes late at
// boot): the program starts headless; the module is loaded, the card's node is made
// accessible a moment after it appears (as udev does), and the program lights the display
// itself. Read from debugfs, since opening the card would take the display from it.
void run_card_appears(const char* lanternboard) {
  Program p;
  if (!start(lanternboard, {}, &p, kUser)) note("appear_start", "failed");
  send(&p, kStill);
  const pid_t insmod = fork();
  if (insmod == 0) {
    execl("/bin/insmod", "insmod", "/lib/modules/vkms.ko", "enable_overlay=1", "enable_writeback=1",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int64_t appeared = now_ms();
  while (access(kCard, F_OK) != 0 && now_ms() - appeared < 10000) sleep_ms(5);
  appeared = now_ms();
  chmod(kCard, 0666);
  int status = 0;
  waitpid(insmod, &status, 0);
  note("insmod_exit", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  long long shown = -1;
  while (shown < 0 && now_ms() - appeared <= 3000) {
    const std::string state = read_file("/sys/kernel/debug/dri/0/state");
    if (state.find("allocated by = lanternboard") != std::string::npos &&
        state.find("active=1") != std::string::npos) {
      shown = now_ms() - appeared;
    }
    sleep_ms(20);
  }
  note("card_appeared_ms", shown);
  stop(&p, "appear");
}

void run_comings(const Display& d, const char* lanternboard) {
  chmod(kCard, 0666);
  const uid_t user = kUser;
  // The program's plane on, showing its frame (not just the blank buffer open puts up).
  const std::string showing = "crtc:on 1024x768 primary:ours overlays_in_use:1 drawn";
  const std::string bare = "crtc:on 1024x768 primary:ours overlays_in_use:0";

  // Another master at start (this process, since setup), then released.
  Program p;
  if (!start(lanternboard, {}, &p, user)) note("busy_start", "failed");
  send(&p, kStill);
  sleep_ms(600);
  note("busy_state", display_state(d));
  drmDropMaster(d.fd);
  note("busy_released_ms", until(d, shown_state, showing, 3000));
  snapshot(d, "busy_released");

  // A still picture wakes nobody.
  sleep_ms(500);
  const long long switches = context_switches(p.pid);
  sleep_ms(5000);
  note("still_switches_5s", context_switches(p.pid) - switches);

  // A program that starts later takes the display; the overlay goes; it exits, the overlay
  // comes back.
  int told[2], go[2];
  if (pipe2(told, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) note("pipes", "failed");
  const pid_t child = fork();
  if (child == 0) {
    close(told[0]);
    close(go[1]);
    taker(d, told[1], go[0]);
  }
  close(told[1]);
  close(go[0]);
  std::string said;
  char buffer[256];
  ssize_t n;
  while ((n = read(told[0], buffer, sizeof buffer)) > 0) said.append(buffer, n);
  close(told[0]);
  for (size_t at = 0; at < said.size();) {
    const size_t end = said.find('\n', at);
    const std::string line = said.substr(at, end - at);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) note(line.substr(0, eq), line.substr(eq + 1));
    at = end == std::string::npos ? said.size() : end + 1;
  }
  // The taker's own plane (the lowest overlay) is the one left once ours has gone.
  note("taken_ms", until(d, overlays_used, "0", 1000));
  note("taken_state", display_state(d));
  snapshot(d, "taken");
  sleep_ms(500);
  close(go[1]);
  int status = 0;
  waitpid(child, &status, 0);
  note("taker_exit", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  note("taker_gone_ms", until(d, shown_state, showing, 3000));
  snapshot(d, "given_back");

  // A program that has the card open already takes master while the ticker runs (no open
  // announces it): the next frame finds master taken and the overlay goes; when it lets
  // go, the picture is back.
  send(&p, kTicker);
  note("ticker_state", display_state(d));
  if (!take_master(d)) note("ticker_take_master", std::strerror(errno));
  note("ticker_taken_ms", until_state(d, bare, 1000));
  sleep_ms(300);
  drmDropMaster(d.fd);
  note("ticker_back_ms", until_state(d, "crtc:on 1024x768 primary:ours overlays_in_use:1", 3000));
  send(&p, kStill);

  // Unplugged while shown, then plugged again.
  knob("connected", "0");
  knob("hotplug", "1");
  note("unplugged_ms", until_state(d, bare, 2000));
  stop(&p, "comings");

  // Unplugged at start, plugged later.
  Program q;
  if (!start(lanternboard, {}, &q, user)) note("unplugged_start", "failed");
  send(&q, kStill);
  sleep_ms(600);
  note("unplugged_start_state", display_state(d));
  knob("connected", "1");
  knob("hotplug", "1");
  note("plugged_ms", until(d, shown_state, showing, 3000));
  snapshot(d, "plugged");
  stop(&q, "plugged");

  // On a display the program lit itself, the monitor is replaced by one of another size.
  if (!take_master(d)) note("retake_master", std::strerror(errno));
  darken(d);
  drmDropMaster(d.fd);
  Program r;
  if (!start(lanternboard, {}, &r, user)) note("resize_start", "failed");
  send(&r, kStill);
  note("resize_before_ms",
       until(d, shown_state, "crtc:on 1024x768 primary:none overlays_in_use:1 drawn", 3000));
  knob("preferred_width", "800");
  knob("preferred_height", "600");
  knob("hotplug", "1");
  // Until the new frame shows, the old one stays: the display never goes dark or blank.
  const std::string resized = "crtc:on 800x600 primary:none overlays_in_use:1 drawn";
  const int64_t resize_start = now_ms();
  long long resized_ms = -1;
  std::string between;
  while (resized_ms < 0 && now_ms() - resize_start <= 3000) {
    const std::string state = shown_state(d);
    if (state == resized) {
      resized_ms = now_ms() - resize_start;
    } else if (state != "crtc:on 1024x768 primary:none overlays_in_use:1 drawn" &&
               between.empty()) {
      between = state;
    }
    sleep_ms(5);
  }
  note("resized_ms", resized_ms);
  note("resize_between", between.empty() ? "nothing" : between);
  record_overlay(d, "resized");
  stop(&r, "resize");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: kms_vm_driver overlay|fallback LANTERNBOARD RESULTS_DEVICE\n", stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string scenario = argv[1];
  if (scenario == "comings") run_card_appears(argv[2]);
  Display d;
  if (!setup(&d)) {
    note("setup", "failed");
  } else {
    note("size", std::to_string(d.width) + "x" + std::to_string(d.height));
    note("primary_colour", std::to_string(kPrimaryColour));
    snapshot(d, "primary");
    note("before_state", display_state(d));
    if (scenario == "overlay") run_overlay(d, argv[2]);
    if (scenario == "fallback") run_fallback(d, argv[2]);
    if (scenario == "comings") run_comings(d, argv[2]);
  }
  record("report", report.data(), report.size());
  results += "LBEND\n";
  const int disk = open(argv[3], O_WRONLY | O_CLOEXEC);
  if (disk < 0) return 1;
  const bool ok =
      write(disk, results.data(), results.size()) == static_cast<ssize_t>(results.size());
  fsync(disk);
  close(disk);
  return ok ? 0 : 1;
}
