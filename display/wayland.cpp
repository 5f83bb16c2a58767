// Wayland output: shows each presented frame on a layer-shell surface of the compositor that
// WAYLAND_DISPLAY names.
//
// The surface is on the OVERLAY layer (above windows, fullscreen ones included, and above
// panels), anchored to all four edges of the first output in the compositor's order (the
// order it announced them in), with exclusive zone -1 (it pushes nothing aside), no keyboard
// interactivity and an empty input region, so every pointer and touch event goes to
// whatever is below. Its size is the one the compositor's first configure gives.
//
// Frames go into kWaylandBuffers wl_shm buffers of premultiplied ARGB8888, which is the
// surface's own format, cut from one memfd pool made at open; presenting allocates nothing.
// A buffer is written only after the compositor released it. Each buffer remembers the
// rectangles that changed since it was last shown, so a present copies only those from the
// surface and damages only them: a still frame costs the compositor next to nothing.
//
// Presents are paced by frame callbacks: a frame is committed once the compositor has shown
// the one before. Every wait polls the connection with a bound (wayland.h), so a hung
// compositor slows the program but never stops it.
//
// Between frames the program's one wait watches the connection (watches) and service reads
// what arrived without blocking, so a still picture never lets the compositor's events pile
// up (a compositor drops a client that leaves them unread). Present and service read the
// same queue: whatever either one dispatches only sets flags here, and service reports
// them. When present has dispatched something service must report, wait_millis asks for
// a wait of 0 ms, since no descriptor shows events already read. What service reports:
// - a configure of another size than the surface's (the output changed mode): Resize. The
//   close that follows keeps the connection and the surface, and the open after it only
//   makes new buffers, so the last frame stays up until the first one at the new size
//   replaces it (a present in between makes the next close a real one again). A
//   compositor with no output at all opens at kWaylandWidthWithoutOutput x
//   kWaylandHeightWithoutOutput and waits for one, as below.
// - the surface's output removed (global_remove) or the surface closed by the compositor:
//   the surface is made anew on the first remaining output; its first configure gives
//   Repaint at the same size, Resize at another. With no output left, nothing is shown
//   until the compositor announces one, and the surface goes there. One line each time.
// - a broken connection (the compositor ended, or it rejected a request): Lost, after one
//   line on standard error; everything is released then, so close afterwards does nothing.
//   Present reports the same with false.
#include "display/wayland.h"

#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/output_support.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"

namespace {

constexpr uint32_t kCompositorVersion = 4;  // 4 brought wl_surface.damage_buffer
constexpr uint32_t kLayerShellVersion = 4;
constexpr uint32_t kAllEdges = ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP |
                               ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                               ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT;

// A descriptor closed when its owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A shared mapping unmapped when its owner goes.
class Mapping {
 public:
  Mapping() = default;
  ~Mapping() { reset(); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  uint8_t* data() const { return static_cast<uint8_t*>(address_); }
  bool map(int fd, size_t bytes) {
    reset();
    void* address = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) return false;
    address_ = address;
    bytes_ = bytes;
    return true;
  }
  void reset() {
    if (address_ != nullptr) munmap(address_, bytes_);
    address_ = nullptr;
    bytes_ = 0;
  }

 private:
  void* address_ = nullptr;
  size_t bytes_ = 0;
};

struct Buffer {
  wl_buffer* buffer = nullptr;
  uint32_t* pixels = nullptr;  // in the pool's mapping
  bool busy = false;           // attached and committed, not yet released
  DisplayDamage missed;
};

// A wl_output global the compositor has announced and not removed, in announcement order.
struct OutputGlobal {
  uint32_t name = 0;      // the registry's name for it
  bool refused = false;   // it closed a surface of ours before configuring it; skipped
};
constexpr int32_t kMaxOutputs = 16;

struct WaylandOutput {
  char name[128] = {};  // WAYLAND_DISPLAY, for messages
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_compositor* compositor = nullptr;
  uint32_t compositor_version = 0;
  wl_shm* shm = nullptr;
  zwlr_layer_shell_v1* layer_shell = nullptr;
  uint32_t layer_shell_version = 0;
  OutputGlobal outputs[kMaxOutputs];
  int32_t output_count = 0;
  // The surface and the output it lives on; null while no output is left to show on.
  wl_output* output = nullptr;
  uint32_t output_name = 0;
  wl_surface* surface = nullptr;
  zwlr_layer_surface_v1* layer_surface = nullptr;
  wl_callback* frame_callback = nullptr;  // the last commit's, until its done
  bool configured = false;    // this surface got its first configure
  bool closed = false;        // the compositor closed this surface
  bool output_gone = false;   // this surface's output was removed
  bool opened = false;        // open has finished: configures now report changes
  int32_t width = 0;  // pixels of the frames and buffers, from open's configure
  int32_t height = 0;
  int32_t configured_width = 0;  // the surface's latest configure
  int32_t configured_height = 0;
  // Resize was reported and nothing presented since: the caller's close and open come
  // next, and keep the surface (held between them) with the frame it shows.
  bool resize_reported = false;
  bool held = false;
  DisplayEvent pending = kDisplayEventNone;  // for service to report
  bool want_write = false;  // a flush left requests behind (the socket was full)
  UniqueFd pool_fd;
  Mapping pool_memory;
  wl_shm_pool* pool = nullptr;
  Buffer buffers[kWaylandBuffers];
  int32_t next_buffer = 0;
};

WaylandOutput wl;

// The latest message libwayland logged (a protocol error names the request the compositor
// refused); it goes into our own line instead of standard error.
char g_last_log[256];

void log_handler(const char* format, va_list args) {
  std::vsnprintf(g_last_log, sizeof g_last_log, format, args);
  const size_t length = std::strlen(g_last_log);
  if (length > 0 && g_last_log[length - 1] == '\n') g_last_log[length - 1] = '\0';
}

// Something for service to report: the stronger of what waits and `event` (Resize covers a
// Repaint).
void report(DisplayEvent event) {
  if (event > wl.pending) wl.pending = event;
}

// --- listeners -------------------------------------------------------------------------

void registry_global(void*, wl_registry* registry, uint32_t name, const char* interface,
                     uint32_t version) {
  if (std::strcmp(interface, wl_compositor_interface.name) == 0 && wl.compositor == nullptr) {
    wl.compositor_version = version < kCompositorVersion ? version : kCompositorVersion;
    wl.compositor = static_cast<wl_compositor*>(
        wl_registry_bind(registry, name, &wl_compositor_interface, wl.compositor_version));
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0 && wl.shm == nullptr) {
    wl.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
    // Bound only when the surface goes there. A newcomer also gives every output that
    // refused a surface another chance.
    for (int32_t i = 0; i < wl.output_count; ++i) wl.outputs[i].refused = false;
    if (wl.output_count < kMaxOutputs) wl.outputs[wl.output_count++] = OutputGlobal{name, false};
  } else if (std::strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0 &&
             wl.layer_shell == nullptr) {
    wl.layer_shell_version = version < kLayerShellVersion ? version : kLayerShellVersion;
    wl.layer_shell = static_cast<zwlr_layer_shell_v1*>(
        wl_registry_bind(registry, name, &zwlr_layer_shell_v1_interface, wl.layer_shell_version));
  }
}

void registry_global_remove(void*, wl_registry*, uint32_t name) {
  for (int32_t i = 0; i < wl.output_count; ++i) {
    if (wl.outputs[i].name != name) continue;
    for (int32_t k = i + 1; k < wl.output_count; ++k) wl.outputs[k - 1] = wl.outputs[k];
    --wl.output_count;
    if (wl.surface != nullptr && name == wl.output_name) wl.output_gone = true;
    return;
  }
}

const wl_registry_listener kRegistryListener{registry_global, registry_global_remove};

void layer_surface_configure(void*, zwlr_layer_surface_v1* surface, uint32_t serial,
                             uint32_t width, uint32_t height) {
  zwlr_layer_surface_v1_ack_configure(surface, serial);
  const int32_t w = width > 0x7fff ? 0 : static_cast<int32_t>(width);
  const int32_t h = height > 0x7fff ? 0 : static_cast<int32_t>(height);
  const bool first = !wl.configured;
  wl.configured = true;
  wl.configured_width = w;
  wl.configured_height = h;
  if (!wl.opened) {
    // Open's own surface: its first configure sets the size of this open's frames.
    if (first) {
      wl.width = w;
      wl.height = h;
    }
    return;
  }
  // Frames keep the size open reported; another size makes the caller open again. A new
  // surface of the same size (made on another output) needs the whole frame once.
  if (w != wl.width || h != wl.height) {
    report(kDisplayEventResize);
  } else if (first) {
    report(kDisplayEventRepaint);
  }
}

void layer_surface_closed(void*, zwlr_layer_surface_v1*) { wl.closed = true; }

const zwlr_layer_surface_v1_listener kLayerSurfaceListener{layer_surface_configure,
                                                            layer_surface_closed};

void frame_done(void*, wl_callback* callback, uint32_t) {
  wl_callback_destroy(callback);
  if (callback == wl.frame_callback) wl.frame_callback = nullptr;
}

const wl_callback_listener kFrameListener{frame_done};

void buffer_release(void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }

const wl_buffer_listener kBufferListener{buffer_release};

// --- the connection --------------------------------------------------------------------

bool connection_broken() { return wl.display == nullptr || wl_display_get_error(wl.display) != 0; }

enum class Wait { kDone, kTimedOut, kLost };

// Reads and handles the compositor's events until `done()` holds or timeout_ms pass.
template <typename Done>
Wait dispatch_until(Done done, int timeout_ms) {
  wl_display* d = wl.display;
  const int64_t deadline = display_monotonic_nanos() + int64_t{timeout_ms} * kDisplayNanosPerMilli;
  for (;;) {
    if (wl_display_dispatch_pending(d) < 0) return Wait::kLost;
    if (done()) return Wait::kDone;
    while (wl_display_prepare_read(d) != 0) {
      if (wl_display_dispatch_pending(d) < 0) return Wait::kLost;
    }
    // Requests must reach the compositor before we wait for its answer. A full socket
    // (EAGAIN) is no failure: the rest goes at the next flush.
    if (wl_display_flush(d) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(d);
      return Wait::kLost;
    }
    const int remaining = display_millis_until(deadline);
    if (remaining <= 0) {
      wl_display_cancel_read(d);
      return done() ? Wait::kDone : Wait::kTimedOut;
    }
    pollfd pfd{wl_display_get_fd(d), POLLIN, 0};
    const int ready = poll(&pfd, 1, remaining);
    if (ready <= 0) {
      wl_display_cancel_read(d);
      if (ready < 0 && errno != EINTR) return Wait::kLost;
      continue;
    }
    if (wl_display_read_events(d) < 0) return Wait::kLost;
  }
}

// Waits until the compositor has handled every request sent so far.
Wait sync_with_compositor(int timeout_ms) {
  bool answered = false;
  wl_callback* callback = wl_display_sync(wl.display);
  static const wl_callback_listener kListener{
      [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback_add_listener(callback, &kListener, &answered);
  const Wait result = dispatch_until([&] { return answered; }, timeout_ms);
  wl_callback_destroy(callback);
  return result;
}


// Sends what is queued. A full socket is no failure: what is left goes with the next
// flush, and until then the wait also watches for the socket to take more.
bool flush() {
  if (wl_display_flush(wl.display) >= 0) {
    wl.want_write = false;
    return true;
  }
  if (errno != EAGAIN) return false;
  wl.want_write = true;
  return true;
}


// --- the surface -----------------------------------------------------------------------

// Makes the overlay surface on the output at `index` of the list and asks for its first
// configure; the answer comes with a later dispatch.
void create_surface(int32_t index) {
  wl.output_name = wl.outputs[index].name;
  wl.output = static_cast<wl_output*>(
      wl_registry_bind(wl.registry, wl.output_name, &wl_output_interface, 1));
  wl.surface = wl_compositor_create_surface(wl.compositor);
  // An empty region: the surface takes no pointer or touch input at all.
  wl_region* nothing = wl_compositor_create_region(wl.compositor);
  wl_surface_set_input_region(wl.surface, nothing);
  wl_region_destroy(nothing);
  wl.layer_surface = zwlr_layer_shell_v1_get_layer_surface(
      wl.layer_shell, wl.surface, wl.output, ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "lanternboard");
  zwlr_layer_surface_v1_add_listener(wl.layer_surface, &kLayerSurfaceListener, nullptr);
  zwlr_layer_surface_v1_set_size(wl.layer_surface, 0, 0);  // the output's size, from the anchors
  zwlr_layer_surface_v1_set_anchor(wl.layer_surface, kAllEdges);
  zwlr_layer_surface_v1_set_exclusive_zone(wl.layer_surface, -1);
  zwlr_layer_surface_v1_set_keyboard_interactivity(
      wl.layer_surface, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
  wl_surface_commit(wl.surface);  // no buffer: asks for the first configure
  wl.configured = false;
  wl.closed = false;
  wl.output_gone = false;
}

// Destroys the surface and what belongs to it on the compositor's side, keeping the
// connection and the buffers.
void destroy_surface() {
  if (wl.frame_callback != nullptr) wl_callback_destroy(wl.frame_callback);
  wl.frame_callback = nullptr;
  if (wl.layer_surface != nullptr) zwlr_layer_surface_v1_destroy(wl.layer_surface);
  wl.layer_surface = nullptr;
  if (wl.surface != nullptr) wl_surface_destroy(wl.surface);
  wl.surface = nullptr;
  if (wl.output != nullptr) wl_output_destroy(wl.output);  // version 1: no release request
  wl.output = nullptr;
  wl.output_name = 0;
  wl.configured = false;
  wl.closed = false;
  wl.output_gone = false;
}

// The first listed output that has not refused a surface, or -1.
int32_t first_output() {
  for (int32_t i = 0; i < wl.output_count; ++i) {
    if (!wl.outputs[i].refused) return i;
  }
  return -1;
}

// After every dispatch once open has finished: a surface whose output went away, or which
// the compositor closed, is made anew on the first remaining output; with none left, the
// first output announced later gets it. Each buffer then owes the new surface the whole
// frame. A surface closed before its first configure marks its output as refusing, so a
// compositor that keeps closing it is not asked again and again.
void follow_outputs() {
  if (wl.surface != nullptr && (wl.output_gone || wl.closed)) {
    const bool gone = wl.output_gone;
    if (wl.closed && !wl.configured) {
      for (int32_t i = 0; i < wl.output_count; ++i) {
        if (wl.outputs[i].name == wl.output_name) wl.outputs[i].refused = true;
      }
    }
    destroy_surface();
    std::fprintf(stderr, "Wayland output: compositor '%s' %s; %s\n", wl.name,
                 gone ? "removed the overlay's output" : "closed the overlay surface",
                 first_output() >= 0 ? "showing it on the first remaining output"
                                     : "showing nothing until an output appears");
    for (Buffer& b : wl.buffers) {
      b.missed.rects[0] = display_whole(wl.width, wl.height);
      b.missed.count = 1;
    }
  }
  if (wl.surface == nullptr) {
    const int32_t index = first_output();
    if (index >= 0) create_surface(index);
  }
}


// Drops everything on our side. Destroying a proxy only sends a request while the
// connection works; afterwards it just frees our record of the object.
// Destroys the buffers and their pool. A buffer still attached keeps its picture on the
// surface: the compositor holds its own mapping, and the storage is never written again.
void release_buffers() {
  for (Buffer& b : wl.buffers) {
    if (b.buffer != nullptr) wl_buffer_destroy(b.buffer);
    b = Buffer{};
  }
  if (wl.pool != nullptr) wl_shm_pool_destroy(wl.pool);
  wl.pool = nullptr;
  wl.pool_memory.reset();
  wl.pool_fd.reset();
  wl.next_buffer = 0;
}

void release_local() {
  release_buffers();
  destroy_surface();
  if (wl.layer_shell != nullptr) {
    if (wl.layer_shell_version >= ZWLR_LAYER_SHELL_V1_DESTROY_SINCE_VERSION) {
      zwlr_layer_shell_v1_destroy(wl.layer_shell);
    } else {
      wl_proxy_destroy(reinterpret_cast<wl_proxy*>(wl.layer_shell));
    }
  }
  if (wl.shm != nullptr) wl_shm_destroy(wl.shm);
  if (wl.compositor != nullptr) wl_compositor_destroy(wl.compositor);
  if (wl.registry != nullptr) wl_registry_destroy(wl.registry);
  if (wl.display != nullptr) {
    wl_display_flush(wl.display);
    wl_display_disconnect(wl.display);
  }
  wl.pool_memory.reset();
  wl.pool_fd.reset();
  // Plain fields back to their defaults; the RAII members above are already empty.
  wl.name[0] = '\0';
  wl.display = nullptr;
  wl.registry = nullptr;
  wl.compositor = nullptr;
  wl.compositor_version = 0;
  wl.shm = nullptr;
  wl.layer_shell = nullptr;
  wl.layer_shell_version = 0;
  for (OutputGlobal& o : wl.outputs) o = OutputGlobal{};
  wl.output_count = 0;
  wl.opened = false;
  wl.width = 0;
  wl.height = 0;
  wl.configured_width = 0;
  wl.configured_height = 0;
  wl.resize_reported = false;
  wl.held = false;
  wl.pending = kDisplayEventNone;
  wl.want_write = false;
}

// The cause of a broken connection, for the one line that reports it.
const char* broken_cause() {
  if (wl.display != nullptr && wl_display_get_error(wl.display) == EPROTO && g_last_log[0] != '\0') {
    return g_last_log;
  }
  return "the compositor went away";
}

bool report_lost() {
  std::fprintf(stderr, "Wayland output: lost the connection to compositor '%s': %s\n", wl.name,
               broken_cause());
  release_local();
  return false;
}

bool fail_open(char* reason, size_t reason_size, const char* detail) {
  display_set_reason(reason, reason_size, "Wayland output: compositor '%s': %s", wl.name, detail);
  release_local();
  return false;
}

bool make_buffers(char* reason, size_t reason_size) {
  const size_t stride = static_cast<size_t>(wl.width) * 4;
  const size_t frame_bytes = stride * static_cast<size_t>(wl.height);
  const size_t pool_bytes = frame_bytes * kWaylandBuffers;
  char detail[128];
  // wl_shm sizes and offsets are 32-bit signed.
  if (pool_bytes > static_cast<size_t>(INT32_MAX)) {
    std::snprintf(detail, sizeof detail, "a %d x %d surface needs more than 2 GiB of buffers",
                  wl.width, wl.height);
    return fail_open(reason, reason_size, detail);
  }
  wl.pool_fd.reset(memfd_create("lanternboard-frames", MFD_CLOEXEC));
  if (wl.pool_fd.get() < 0) {
    std::snprintf(detail, sizeof detail, "memfd_create: %s", std::strerror(errno));
    return fail_open(reason, reason_size, detail);
  }
  if (ftruncate(wl.pool_fd.get(), static_cast<off_t>(pool_bytes)) != 0) {
    std::snprintf(detail, sizeof detail, "cannot size the %zu-byte frame pool: %s", pool_bytes,
                  std::strerror(errno));
    return fail_open(reason, reason_size, detail);
  }
  if (!wl.pool_memory.map(wl.pool_fd.get(), pool_bytes)) {
    std::snprintf(detail, sizeof detail, "cannot map the %zu-byte frame pool: %s", pool_bytes,
                  std::strerror(errno));
    return fail_open(reason, reason_size, detail);
  }
  wl.pool = wl_shm_create_pool(wl.shm, wl.pool_fd.get(), static_cast<int32_t>(pool_bytes));
  for (int32_t i = 0; i < kWaylandBuffers; ++i) {
    Buffer& b = wl.buffers[i];
    const size_t offset = frame_bytes * static_cast<size_t>(i);
    b.buffer = wl_shm_pool_create_buffer(wl.pool, static_cast<int32_t>(offset), wl.width, wl.height,
                                         static_cast<int32_t>(stride), WL_SHM_FORMAT_ARGB8888);
    wl_buffer_add_listener(b.buffer, &kBufferListener, &b);
    b.pixels = reinterpret_cast<uint32_t*>(wl.pool_memory.data() + offset);
    b.missed.rects[0] = display_whole(wl.width, wl.height);
    b.missed.count = 1;
  }
  return true;
}


// What is left of open once it is connected: buffers, the flush of the set-up, and
// whatever came with it (another configure, an output removed) counted from now on.
bool finish_open(int32_t* width, int32_t* height, char* reason, size_t reason_size) {
  if (!make_buffers(reason, reason_size)) return false;
  if (wl_display_flush(wl.display) < 0 && errno != EAGAIN) {
    return fail_open(reason, reason_size, "the connection broke during set-up");
  }
  wl.opened = true;
  follow_outputs();
  *width = wl.width;
  *height = wl.height;
  return true;
}

// A compositor with no output (its monitors all off) still counts as open: it is the
// display, and nothing else could show more. Frames go nowhere until it announces an
// output; then the surface goes there like after the last output went away.
bool open_without_output(int32_t* width, int32_t* height, char* reason, size_t reason_size) {
  wl.width = kWaylandWidthWithoutOutput;
  wl.height = kWaylandHeightWithoutOutput;
  std::fprintf(stderr,
               "Wayland output: compositor '%s' has no output; showing nothing until one "
               "appears\n",
               wl.name);
  return finish_open(width, height, reason, reason_size);
}

// The open that follows a close after Resize: the connection and the surface stay, and
// with them the old frame until the first present at the new size replaces it; only the
// buffers are made anew. False when the held state cannot be used (the caller then opens
// afresh).
bool reopen_held(int32_t* width, int32_t* height, char* reason, size_t reason_size) {
  wl.held = false;
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (connection_broken() || name == nullptr || std::strcmp(name, wl.name) != 0 ||
      wl.surface == nullptr || !wl.configured || wl.configured_width <= 0 ||
      wl.configured_height <= 0) {
    return false;
  }
  release_buffers();
  wl.width = wl.configured_width;
  wl.height = wl.configured_height;
  wl.pending = kDisplayEventNone;  // the reopen is what the Resize asked for
  return finish_open(width, height, reason, reason_size);
}

bool wayland_open_impl(int32_t* width, int32_t* height, char* reason, size_t reason_size) {
  if (wl.held) {
    if (reopen_held(width, height, reason, reason_size)) return true;
    if (wl.display == nullptr) return false;  // make_buffers failed and said why
  }
  if (wl.display != nullptr) release_local();  // an open without close: start afresh
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (name == nullptr || name[0] == '\0') {
    display_set_reason(reason, reason_size, "Wayland output: WAYLAND_DISPLAY is not set");
    return false;
  }
  std::snprintf(wl.name, sizeof wl.name, "%s", name);
  wl_log_set_handler_client(log_handler);
  g_last_log[0] = '\0';

  wl.display = wl_display_connect(nullptr);
  if (wl.display == nullptr) {
    char detail[300];
    // libwayland may have said why (XDG_RUNTIME_DIR unset, say); else the socket's errno.
    const char* cause = g_last_log[0] != '\0' ? g_last_log : std::strerror(errno);
    std::snprintf(detail, sizeof detail, "no compositor answers (%s)", cause);
    return fail_open(reason, reason_size, detail);
  }
  wl.registry = wl_display_get_registry(wl.display);
  wl_registry_add_listener(wl.registry, &kRegistryListener, nullptr);
  if (sync_with_compositor(kWaylandOpenWaitMs) != Wait::kDone) {
    return fail_open(reason, reason_size, "no answer to the request for its globals");
  }
  if (wl.layer_shell == nullptr) {
    return fail_open(reason, reason_size, "no layer-shell (zwlr_layer_shell_v1)");
  }
  if (wl.compositor == nullptr || wl.shm == nullptr) {
    return fail_open(reason, reason_size, "no wl_compositor or wl_shm");
  }
  if (wl.output_count == 0) return open_without_output(width, height, reason, reason_size);

  create_surface(0);
  const Wait configured = dispatch_until(
      [] { return wl.configured || wl.closed || wl.output_gone; }, kWaylandOpenWaitMs);
  if (configured == Wait::kLost) {
    char detail[300];
    std::snprintf(detail, sizeof detail, "the connection broke during set-up: %s", broken_cause());
    return fail_open(reason, reason_size, detail);
  }
  if (configured == Wait::kTimedOut) {
    return fail_open(reason, reason_size, "no configure for the overlay surface");
  }
  if (!wl.configured) {
    return fail_open(reason, reason_size, "the overlay surface was closed at once");
  }
  if (wl.width <= 0 || wl.height <= 0) {
    return fail_open(reason, reason_size, "the overlay surface was configured without a size");
  }
  // The acknowledgement and the pool reach the compositor now, not with the first frame.
  return finish_open(width, height, reason, reason_size);
}

bool wayland_open(int32_t* width, int32_t* height) {
  return display_open_or_report(wayland_open_with_reason, width, height);
}

Buffer* free_buffer() {
  for (int32_t k = 0; k < kWaylandBuffers; ++k) {
    Buffer& b = wl.buffers[(wl.next_buffer + k) % kWaylandBuffers];
    if (!b.busy) return &b;
  }
  return nullptr;
}

// Copies the rectangles `b` missed from the frame, in the compositor's word order
// (ARGB8888 is defined on little-endian words).
void copy_missed(Buffer* b, const uint32_t* pixels) {
  const size_t stride = static_cast<size_t>(wl.width);
  for (int32_t i = 0; i < b->missed.count; ++i) {
    const DisplayRect& r = b->missed.rects[i];
    for (int32_t y = r.y; y < r.y + r.height; ++y) {
      const size_t start = static_cast<size_t>(y) * stride + static_cast<size_t>(r.x);
      if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        std::memcpy(b->pixels + start, pixels + start, static_cast<size_t>(r.width) * 4);
      } else {
        for (size_t x = 0; x < static_cast<size_t>(r.width); ++x) {
          b->pixels[start + x] = __builtin_bswap32(pixels[start + x]);
        }
      }
    }
  }
}


bool wayland_present(const uint32_t* pixels, int32_t width, int32_t height,
                     const DisplayRect* damage, int32_t damage_count) {
  if (wl.display == nullptr) {
    std::fputs("Wayland output: present without an open surface\n", stderr);
    return false;
  }
  if (width != wl.width || height != wl.height) {
    std::fprintf(stderr, "Wayland output: frame of %d x %d for a surface of %d x %d\n", width,
                 height, wl.width, wl.height);
    return false;
  }
  // What changed goes on every buffer's list first, so that a frame dropped below still
  // reaches the screen with the next one.
  for (Buffer& b : wl.buffers) display_damage_add(&b.missed, damage, damage_count, width, height);
  wl.resize_reported = false;  // the caller goes on at this size: a close now is a real one
  if (wl.surface == nullptr) {
    // No output to show on: the wait paces the loop like a 60 Hz display and reads what
    // the compositor says meanwhile (an output announced, or the end of the connection).
    if (dispatch_until([] { return wl.surface != nullptr; }, 1000 / 60) == Wait::kLost) {
      return report_lost();
    }
    follow_outputs();
    return true;
  }
  const Wait ready = dispatch_until(
      [] {
        return wl.closed || wl.output_gone ||
               (wl.configured && wl.frame_callback == nullptr && free_buffer() != nullptr);
      },
      kWaylandFrameWaitMs);
  if (ready == Wait::kLost || connection_broken()) return report_lost();
  follow_outputs();
  // A surface made anew and not configured yet takes no buffer; its configure brings a
  // Repaint or a Resize, and the damage waits on every buffer until then.
  if (wl.surface == nullptr || !wl.configured) return true;
  Buffer* b = free_buffer();
  if (b == nullptr) return true;  // the compositor holds them all: drop this frame
  if (wl.frame_callback != nullptr) {
    // The last frame was never shown (the surface may be hidden); its callback may come
    // late, and the new frame's callback paces from now on.
    wl_callback_destroy(wl.frame_callback);
    wl.frame_callback = nullptr;
  }
  copy_missed(b, pixels);
  wl_surface_attach(wl.surface, b->buffer, 0, 0);
  for (int32_t i = 0; i < b->missed.count; ++i) {
    const DisplayRect& r = b->missed.rects[i];
    if (wl.compositor_version >= WL_SURFACE_DAMAGE_BUFFER_SINCE_VERSION) {
      wl_surface_damage_buffer(wl.surface, r.x, r.y, r.width, r.height);
    } else {
      wl_surface_damage(wl.surface, r.x, r.y, r.width, r.height);  // buffer scale is 1
    }
  }
  b->missed.count = 0;
  b->busy = true;
  wl.next_buffer = static_cast<int32_t>(b - wl.buffers + 1) % kWaylandBuffers;
  wl.frame_callback = wl_surface_frame(wl.surface);
  wl_callback_add_listener(wl.frame_callback, &kFrameListener, nullptr);
  wl_surface_commit(wl.surface);
  return flush() ? true : report_lost();
}

void wayland_close() {
  if (wl.display == nullptr) return;
  if (wl.resize_reported && !wl.held && !connection_broken()) {
    // The open at the new size follows at once; the old frame stays up until then.
    wl.resize_reported = false;
    wl.held = true;
    return;
  }
  if (!connection_broken()) {
    // Destroying the layer surface unmaps it; the surface must be off the screen when close
    // returns, not whenever the compositor gets to it.
    destroy_surface();
    wl_display_flush(wl.display);
    sync_with_compositor(kWaylandFrameWaitMs);
  }
  release_local();
}

int32_t wayland_watches(DisplayWatch* watches, int32_t max) {
  if (wl.display == nullptr || max < 1) return 0;
  // Requests a full socket held back go out once it takes them again (service flushes).
  const int16_t events = static_cast<int16_t>(POLLIN | (wl.want_write ? POLLOUT : 0));
  watches[0] = DisplayWatch{wl_display_get_fd(wl.display), events};
  return 1;
}

// A present that dispatched news for service (a configure, an output gone) has read it off
// the socket already: the wait must not sleep on the descriptor then.
int32_t wayland_wait_millis() { return wl.pending != kDisplayEventNone ? 0 : -1; }

// Reads what has arrived on the connection and handles it, without blocking: the socket is
// read with MSG_DONTWAIT, so an empty one costs one recvmsg that finds nothing.
bool read_arrived() {
  wl_display* d = wl.display;
  if (wl_display_dispatch_pending(d) < 0) return false;
  while (wl_display_prepare_read(d) != 0) {
    if (wl_display_dispatch_pending(d) < 0) return false;
  }
  if (!flush()) {
    wl_display_cancel_read(d);
    return false;
  }
  if (wl_display_read_events(d) < 0) return false;
  return wl_display_dispatch_pending(d) >= 0;
}

DisplayEvent wayland_service() {
  if (wl.display == nullptr) return kDisplayEventNone;
  if (!read_arrived() || connection_broken()) {
    report_lost();
    return kDisplayEventLost;
  }
  follow_outputs();
  // A surface made anew asks for its configure now.
  if (!flush()) {
    report_lost();
    return kDisplayEventLost;
  }
  const DisplayEvent event = wl.pending;
  wl.pending = kDisplayEventNone;
  if (event == kDisplayEventResize) wl.resize_reported = true;
  return event;
}

const DisplayOutput kWaylandOutput{"wayland",       wayland_open,    wayland_present,
                                   wayland_close,   wayland_watches, wayland_service,
                                   wayland_wait_millis};

}  // namespace

bool wayland_open_with_reason(int32_t* width, int32_t* height, char* reason, size_t reason_size) {
  return wayland_open_impl(width, height, reason, reason_size);
}

const DisplayOutput* display_wayland() { return &kWaylandOutput; }
