// X11 output: shows each presented frame in a window on the X server that DISPLAY names.
// With a compositing manager it is a true overlay; without one, a preview window.
//
// Overlay (some client owns _NET_WM_CM_S<screen>, so per-pixel alpha reaches the screen):
// an override-redirect window covering the screen, on a depth-32 TrueColor visual with its
// own colormap, whose input shape is empty so that every click goes to the windows below,
// raised again when the server reports a window stacked or mapped above it (at most once a
// second, so that two programs that both want the top cannot make each other spin). Its pixels are the frame's own
// premultiplied ARGB words, which is what a compositor expects of an ARGB visual.
//
// Preview (no compositor, or no depth-32 visual): a normal window titled "lanternboard" of
// the screen's size on the default visual, showing the frame composited over a dark
// checkerboard, so that the author of a controlling program sees what the overlay would
// look like over video. When the user closes it (WM_DELETE_WINDOW), lanternboard keeps
// running and presents nowhere until the surface is next opened (81, a command that shows
// something after one that showed nothing, or the periodic reopen), which opens it anew.
//
// Frames go through one staging buffer allocated at open, in MIT-SHM shared memory where
// the server offers it (one small request per frame), else in our own memory sent with
// PutImage in bands of rows that fit the server's maximum request length. Presenting
// allocates nothing and is paced to 60 Hz like the headless output.
//
// Between frames the program's one wait watches the connection; service then reads every
// event: a connection that broke is Lost, a RandR screen change to another size is Resize,
// a compositing manager that starts or stops (XFixes reports the owner of _NET_WM_CM_S<n>
// changing) is Reopen, so that the window comes back in the other mode, and an exposure is
// Repaint. Events that xcb read into its queue while waiting for a reply (during a present)
// make wait_millis 0, since no descriptor shows them.
//
// X errors never end the process: requests are unchecked except where open needs to know,
// and the errors they raise arrive as events that are read and dropped. A connection that
// breaks (the server ended) makes present or service write one line on standard error and
// report it; everything is released at that point, so close afterwards does nothing.
#include "display/x11.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/display.h"
#include "display/output_support.h"

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kFramePeriodNanos = kNanosPerSecond / 60;
constexpr int64_t kRaisePeriodNanos = kNanosPerSecond;
// A PutImage request before its data: 24 bytes, 28 with the BIG-REQUESTS length field.
constexpr uint64_t kPutImageHeaderBytes = 28;

struct X11Output {
  xcb_connection_t* connection = nullptr;
  char display_name[128] = {};
  xcb_window_t window = XCB_NONE;  // XCB_NONE after the user closed the preview
  xcb_gcontext_t gc = XCB_NONE;
  xcb_colormap_t colormap = XCB_NONE;  // only the overlay makes its own
  xcb_atom_t wm_protocols = XCB_NONE;
  xcb_atom_t wm_delete_window = XCB_NONE;
  bool overlay = false;
  uint8_t depth = 0;
  bool swap_bytes = false;  // the server wants image words in the other byte order
  int32_t width = 0;        // pixels, the screen's size and the surface's
  int32_t height = 0;
  // Staging buffer, width * height words, top row first, in the server's pixel layout.
  uint32_t* staging = nullptr;
  bool staging_is_shm = false;
  xcb_shm_seg_t shm_seg = XCB_NONE;
  uint32_t rows_per_put = 0;  // PutImage band height when there is no shared memory
  int64_t next_tick_nanos = 0;   // monotonic clock; 0 until the first present
  int64_t last_raise_nanos = 0;  // monotonic clock
  xcb_window_t root = XCB_NONE;
  bool compositor_at_open = false;  // whether _NET_WM_CM_S<n> had an owner at open
  xcb_atom_t cm_selection = XCB_NONE;
  uint8_t randr_event_base = 0;   // 0: no RandR events selected
  uint8_t xfixes_event_base = 0;  // 0: no XFixes events selected
  bool raise_wanted = false;      // something went above the overlay; raise when allowed
  DisplayEvent pending = kDisplayEventNone;  // read from the server, not yet reported
};

X11Output x11;

// Writing to the socket of a server that has gone raises SIGPIPE, whose default action
// would end the process. xcb polls the socket before each write and so normally sees the
// hang-up first, but a server that ends between that poll and the write would still raise
// it. The process keeps its signal dispositions, so SIGPIPE is blocked for the duration of
// every exchange with the server and one raised meanwhile is consumed before the old mask
// comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      sigtimedwait(&pipe_only_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_only_;
  sigset_t previous_;
  bool was_pending_ = false;
};

// Waits for the next 1/60 s tick after the previous frame's; a frame that comes late
// starts a new tick sequence instead of letting later frames catch up in a burst.
void wait_for_frame_tick() {
  const int64_t now = display_monotonic_nanos();
  if (x11.next_tick_nanos > now) {
    while (display_sleep_until(x11.next_tick_nanos) == EINTR) {
    }
    x11.next_tick_nanos += kFramePeriodNanos;
  } else {
    x11.next_tick_nanos = now + kFramePeriodNanos;
  }
}

xcb_atom_t intern_atom(xcb_connection_t* c, const char* name) {
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  if (reply == nullptr) return XCB_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

xcb_screen_t* screen_of(xcb_connection_t* c, int screen_number) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
    if (i == screen_number) return it.data;
  }
  return nullptr;
}

bool compositor_running(xcb_connection_t* c, xcb_atom_t selection) {
  if (selection == XCB_NONE) return false;
  xcb_get_selection_owner_reply_t* reply =
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  if (reply == nullptr) return false;
  const bool owned = reply->owner != XCB_NONE;
  std::free(reply);
  return owned;
}

// A TrueColor visual of this depth whose channels sit where ARGB8888 words keep them.
const xcb_visualtype_t* argb_layout_visual(const xcb_screen_t* screen, uint8_t depth,
                                           xcb_visualid_t wanted) {
  for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0;
       xcb_depth_next(&d)) {
    if (d.data->depth != depth) continue;
    for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem > 0;
         xcb_visualtype_next(&v)) {
      const xcb_visualtype_t* visual = v.data;
      if (wanted != XCB_NONE && visual->visual_id != wanted) continue;
      if (visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR && visual->red_mask == 0xff0000 &&
          visual->green_mask == 0x00ff00 && visual->blue_mask == 0x0000ff) {
        return visual;
      }
    }
  }
  return nullptr;
}

// ZPixmap images of this depth must use 32 bits per pixel for our words to be pixels.
bool depth_has_32_bit_pixels(xcb_connection_t* c, uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0;
       xcb_format_next(&f)) {
    if (f.data->depth == depth) return f.data->bits_per_pixel == 32;
  }
  return false;
}

bool input_shape_available(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shape_id);
  if (ext == nullptr || !ext->present) return false;
  xcb_shape_query_version_reply_t* version =
      xcb_shape_query_version_reply(c, xcb_shape_query_version(c), nullptr);
  if (version == nullptr) return false;
  // Input shapes came with SHAPE 1.1.
  const bool ok = version->major_version > 1 ||
                  (version->major_version == 1 && version->minor_version >= 1);
  std::free(version);
  return ok;
}

void set_string_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                         xcb_atom_t type, const char* value, uint32_t length) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, property, type, 8, length, value);
}

void name_window(xcb_connection_t* c, xcb_window_t window) {
  static const char kName[] = "lanternboard";
  static const char kClass[] = "lanternboard\0lanternboard";  // instance, then class
  set_string_property(c, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, kName, sizeof kName - 1);
  set_string_property(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, kClass, sizeof kClass);
  const xcb_atom_t net_wm_name = intern_atom(c, "_NET_WM_NAME");
  const xcb_atom_t utf8_string = intern_atom(c, "UTF8_STRING");
  if (net_wm_name != XCB_NONE && utf8_string != XCB_NONE) {
    set_string_property(c, window, net_wm_name, utf8_string, kName, sizeof kName - 1);
  }
}

// Shared memory the server reads frames from. The segment is marked for removal as soon as
// the server has attached it, so that it disappears with the last detach even if this
// process dies. Any failure leaves the plain PutImage path in place.
bool attach_shared_memory(xcb_connection_t* c, size_t bytes) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
  if (ext == nullptr || !ext->present) return false;
  xcb_shm_query_version_reply_t* version =
      xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr);
  if (version == nullptr) return false;
  std::free(version);

  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id == -1) return false;
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  xcb_generic_error_t* error =
      xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<uint32_t>(id), 0));
  shmctl(id, IPC_RMID, nullptr);
  if (error != nullptr || xcb_connection_has_error(c)) {
    std::free(error);
    shmdt(address);
    return false;
  }
  x11.staging = static_cast<uint32_t*>(address);
  x11.staging_is_shm = true;
  x11.shm_seg = seg;
  return true;
}

void release_staging() {
  if (x11.staging == nullptr) return;
  if (x11.staging_is_shm) {
    shmdt(x11.staging);
  } else {
    std::free(x11.staging);
  }
  x11.staging = nullptr;
  x11.staging_is_shm = false;
  x11.shm_seg = XCB_NONE;
}

// The staging buffer for a frame of the current size, and the PutImage band height: shared
// memory where the server takes it, else our own. False when neither can be had.
bool make_staging(xcb_connection_t* c) {
  const size_t frame_bytes = static_cast<size_t>(x11.width) * static_cast<size_t>(x11.height) * 4;
  if (!attach_shared_memory(c, frame_bytes)) {
    x11.staging = static_cast<uint32_t*>(std::malloc(frame_bytes));
    if (x11.staging == nullptr) return false;
  }
  return true;
}

// Drops everything on our side without talking to the server (it has gone, or it is about
// to be told to forget the connection anyway).
void release_local() {
  release_staging();
  if (x11.connection != nullptr) xcb_disconnect(x11.connection);
  x11 = X11Output{};
}

bool fail_open(char* reason, size_t reason_size, const char* detail) {
  display_set_reason(reason, reason_size, "X11 output: display '%s': %s", x11.display_name, detail);
  release_local();
  return false;
}

// One PutImage request per band of rows that fits the maximum request length, over the
// rows top..top+rows-1 (whole rows: the data must be contiguous, and the staging buffer
// holds whole rows).
void put_image_bands(const uint32_t* pixels, int32_t first_row, int32_t row_count) {
  const size_t row_words = static_cast<size_t>(x11.width);
  const int32_t band = static_cast<int32_t>(x11.rows_per_put);
  const int32_t end_row = first_row + row_count;
  for (int32_t top = first_row; top < end_row; top += band) {
    const int32_t rows = end_row - top < band ? end_row - top : band;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(pixels + static_cast<size_t>(top) * row_words);
    xcb_put_image(x11.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, x11.window, x11.gc,
                  static_cast<uint16_t>(x11.width), static_cast<uint16_t>(rows), 0,
                  static_cast<int16_t>(top), 0, x11.depth,
                  static_cast<uint32_t>(static_cast<size_t>(rows) * row_words * 4), data);
  }
}

// x / 255 rounded to nearest, exact for 0 <= x <= 255 * 255.
inline uint32_t div255(uint32_t x) {
  x += 128;
  return (x + (x >> 8)) >> 8;
}

// Source-over of one premultiplied channel onto an opaque grey.
inline uint32_t over_grey(uint32_t source, uint32_t inverse_alpha, uint32_t grey) {
  const uint32_t c = source + div255(grey * inverse_alpha);
  return c > 255 ? 255 : c;  // only a source that breaks premultiplication goes past 255
}

// The rectangle r of the frame composited over the checkerboard into the staging buffer,
// opaque.
void compose_preview(const uint32_t* frame, const DisplayRect& r) {
  const int32_t w = x11.width;
  for (int32_t y = r.y; y < r.y + r.height; ++y) {
    const uint32_t* in = frame + static_cast<size_t>(y) * static_cast<size_t>(w);
    uint32_t* out = x11.staging + static_cast<size_t>(y) * static_cast<size_t>(w);
    for (int32_t x = r.x; x < r.x + r.width; ++x) {
      const uint32_t p = in[x];
      const uint32_t a = p >> 24;
      if (a == 255) {
        out[x] = p;
        continue;
      }
      const uint32_t grey = preview_checker_grey(x, y);
      const uint32_t ia = 255 - a;
      out[x] = 0xff000000u | over_grey((p >> 16) & 0xff, ia, grey) << 16 |
               over_grey((p >> 8) & 0xff, ia, grey) << 8 | over_grey(p & 0xff, ia, grey);
    }
  }
}

void swap_staging_bytes(const DisplayRect& r) {
  for (int32_t y = r.y; y < r.y + r.height; ++y) {
    uint32_t* row = x11.staging + static_cast<size_t>(y) * static_cast<size_t>(x11.width);
    for (int32_t x = r.x; x < r.x + r.width; ++x) row[x] = __builtin_bswap32(row[x]);
  }
}

void copy_rect(const uint32_t* frame, const DisplayRect& r) {
  for (int32_t y = r.y; y < r.y + r.height; ++y) {
    const size_t at = static_cast<size_t>(y) * static_cast<size_t>(x11.width) + static_cast<size_t>(r.x);
    std::memcpy(x11.staging + at, frame + at, static_cast<size_t>(r.width) * 4);
  }
}

// The damage as given when every rectangle lies inside the window, else the whole window
// (a caller that breaks the contract still gets a correct picture). Returns the count.
int32_t usable_damage(const DisplayRect* damage, int32_t count, DisplayRect* out) {
  const bool listed = damage != nullptr && count >= 1 && count <= kDisplayMaxDamage;
  for (int32_t k = 0; listed && k < count; ++k) {
    const DisplayRect& r = damage[k];
    if (r.x < 0 || r.y < 0 || r.width < 1 || r.height < 1 || r.x > x11.width - r.width ||
        r.y > x11.height - r.height) {
      break;
    }
    out[k] = r;
    if (k == count - 1) return count;
  }
  out[0] = display_whole(x11.width, x11.height);
  return 1;
}

// The more pressing of two things to report: Lost, then a reopen of either kind, then Repaint.
DisplayEvent more_pressing(DisplayEvent a, DisplayEvent b) {
  const auto weight = [](DisplayEvent e) {
    switch (e) {
      case kDisplayEventLost: return 3;
      case kDisplayEventResize:
      case kDisplayEventReopen: return 2;
      case kDisplayEventRepaint: return 1;
      case kDisplayEventNone: return 0;
    }
    return 0;
  };
  return weight(b) > weight(a) ? b : a;
}

// Raises the overlay when something went above it, at most once a second (a later wish
// waits: wait_millis says how long). One request.
void raise_when_wanted() {
  if (!x11.raise_wanted || !x11.overlay || x11.window == XCB_NONE) return;
  const int64_t now = display_monotonic_nanos();
  if (now - x11.last_raise_nanos < kRaisePeriodNanos) return;
  const uint32_t above[] = {XCB_STACK_MODE_ABOVE};
  xcb_configure_window(x11.connection, x11.window, XCB_CONFIG_WINDOW_STACK_MODE, above);
  x11.last_raise_nanos = now;
  x11.raise_wanted = false;
}

// Whether the overlay is the topmost child of the root (one round trip; only asked when
// the server reported a change of stacking among the root's children).
bool overlay_on_top() {
  xcb_query_tree_reply_t* tree =
      xcb_query_tree_reply(x11.connection, xcb_query_tree(x11.connection, x11.root), nullptr);
  if (tree == nullptr) return true;
  const int count = xcb_query_tree_children_length(tree);
  const bool top = count > 0 && xcb_query_tree_children(tree)[count - 1] == x11.window;
  std::free(tree);
  return top;
}

// A RandR change of the screen: the root window's size is the screen's, whatever the rotation.
void screen_changed() {
  xcb_get_geometry_reply_t* geometry =
      xcb_get_geometry_reply(x11.connection, xcb_get_geometry(x11.connection, x11.root), nullptr);
  if (geometry == nullptr) return;
  if (geometry->width != x11.width || geometry->height != x11.height) {
    x11.pending = more_pressing(x11.pending, kDisplayEventResize);
  }
  std::free(geometry);
}

// One event from the server. What matters: the window going away (the preview's close
// button, or another client destroying it; from then on frames go nowhere until the next
// open), the screen's size, the compositing manager, exposures, and windows stacked above
// the overlay. X errors of earlier unchecked requests are dropped here too.
void handle_event(const xcb_generic_event_t* event, bool* restacked) {
  const uint8_t type = event->response_type & 0x7f;
  if (x11.randr_event_base != 0 &&
      type == x11.randr_event_base + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
    screen_changed();
  } else if (x11.xfixes_event_base != 0 &&
             type == x11.xfixes_event_base + XCB_XFIXES_SELECTION_NOTIFY) {
    const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
    if (notify->selection == x11.cm_selection &&
        (notify->owner != XCB_NONE) != x11.compositor_at_open) {
      x11.pending = more_pressing(x11.pending, kDisplayEventReopen);
    }
  } else if (type == XCB_EXPOSE) {
    const auto* expose = reinterpret_cast<const xcb_expose_event_t*>(event);
    if (expose->window == x11.window && expose->count == 0) {
      x11.pending = more_pressing(x11.pending, kDisplayEventRepaint);
    }
  } else if (type == XCB_CONFIGURE_NOTIFY) {
    const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
    if (configure->event == x11.root && configure->window != x11.window &&
        configure->above_sibling == x11.window) {
      *restacked = true;  // a sibling went directly above the overlay
    }
  } else if (type == XCB_MAP_NOTIFY || type == XCB_CIRCULATE_NOTIFY) {
    // A window mapped or circulated among the root's children may now be above us.
    const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event);
    if (map->event == x11.root && map->window != x11.window) *restacked = true;
  } else if (type == XCB_DESTROY_NOTIFY) {
    if (reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == x11.window) {
      x11.window = XCB_NONE;
    }
  } else if (type == XCB_CLIENT_MESSAGE) {
    const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
    if (message->window == x11.window && message->type == x11.wm_protocols &&
        message->format == 32 && message->data.data32[0] == x11.wm_delete_window &&
        x11.window != XCB_NONE) {
      xcb_destroy_window(x11.connection, x11.window);
      x11.window = XCB_NONE;
      xcb_flush(x11.connection);
    }
  }
}

void after_events(bool restacked) {
  if (restacked && x11.overlay && x11.window != XCB_NONE && !overlay_on_top()) {
    x11.raise_wanted = true;
  }
  raise_when_wanted();
}

// Reads and handles what the server sent: from the socket and xcb's queue
// (xcb_poll_for_event), or from the queue alone, with no read (xcb_poll_for_queued_event,
// for what xcb read while waiting for a reply).
void handle_events(xcb_generic_event_t* (*next)(xcb_connection_t*) = xcb_poll_for_event) {
  bool restacked = false;
  while (xcb_generic_event_t* event = next(x11.connection)) {
    handle_event(event, &restacked);
    std::free(event);
  }
  after_events(restacked);
}

void handle_queued_events() { handle_events(xcb_poll_for_queued_event); }

// The compositing manager's selection changing owner, reported on the root. Selected before
// open asks who owns it, so that a manager starting while the window is being made (a
// compositor started together with its server) is reported rather than missed.
void select_compositor_events(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (xfixes != nullptr && xfixes->present && x11.cm_selection != XCB_NONE) {
    std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 1, 0), nullptr));
    xcb_xfixes_select_selection_input(
        c, x11.root, x11.cm_selection,
        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    x11.xfixes_event_base = xfixes->first_event;
  }
}

// RandR screen changes, reported on the root, and for the overlay the root's children.
void select_server_events(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (randr != nullptr && randr->present) {
    std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 2), nullptr));
    xcb_randr_select_input(c, x11.root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
    x11.randr_event_base = randr->first_event;
  }
  if (x11.overlay) {
    // The root's children being mapped and restacked: how we learn that a window went above.
    const uint32_t mask[] = {XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
    xcb_change_window_attributes(c, x11.root, XCB_CW_EVENT_MASK, mask);
  }
}

// Waits until the server has handled every request sent so far; afterwards it no longer
// reads the shared memory, which may then be overwritten.
void sync_with_server() {
  std::free(xcb_get_input_focus_reply(x11.connection, xcb_get_input_focus(x11.connection), nullptr));
}

bool x11_open_impl(int32_t* width, int32_t* height, char* reason, size_t reason_size) {
  if (x11.connection != nullptr) release_local();  // an open without close: start afresh
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') {
    display_set_reason(reason, reason_size, "X11 output: DISPLAY is not set");
    return false;
  }
  std::snprintf(x11.display_name, sizeof x11.display_name, "%s", display);

  int screen_number = 0;
  x11.connection = xcb_connect(nullptr, &screen_number);
  if (const int error = xcb_connection_has_error(x11.connection); error != 0) {
    const char* cause = error == XCB_CONN_CLOSED_PARSE_ERR ? "cannot parse the display name"
                                                           : "no server answers";
    return fail_open(reason, reason_size, cause);
  }
  xcb_connection_t* c = x11.connection;
  const xcb_screen_t* screen = screen_of(c, screen_number);
  if (screen == nullptr) return fail_open(reason, reason_size, "no such screen");
  x11.root = screen->root;
  x11.width = screen->width_in_pixels;
  x11.height = screen->height_in_pixels;
  if (x11.width == 0 || x11.height == 0) return fail_open(reason, reason_size, "the screen has no pixels");
  x11.swap_bytes =
      (xcb_get_setup(c)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) !=
      (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

  // The overlay needs a compositor, a depth-32 visual in ARGB layout and input shapes.
  const xcb_visualtype_t* visual = nullptr;
  char cm_name[32];
  std::snprintf(cm_name, sizeof cm_name, "_NET_WM_CM_S%d", screen_number);
  x11.cm_selection = intern_atom(c, cm_name);
  select_compositor_events(c);
  x11.compositor_at_open = compositor_running(c, x11.cm_selection);
  if (x11.compositor_at_open) {
    const xcb_visualtype_t* argb = argb_layout_visual(screen, 32, XCB_NONE);
    if (argb != nullptr && depth_has_32_bit_pixels(c, 32) && input_shape_available(c)) {
      visual = argb;
      x11.overlay = true;
      x11.depth = 32;
    } else {
      std::fprintf(stderr,
                   "X11 output: display '%s' has a compositing manager but no 32-bit visual "
                   "with input shapes; showing a preview window instead\n",
                   x11.display_name);
    }
  }
  if (visual == nullptr) {
    visual = argb_layout_visual(screen, screen->root_depth, screen->root_visual);
    if (visual == nullptr || !depth_has_32_bit_pixels(c, screen->root_depth)) {
      return fail_open(reason, reason_size,
                       "the default visual is not 24-bit TrueColor in 32-bit pixels");
    }
    x11.depth = screen->root_depth;
  }

  const uint64_t max_request_bytes = uint64_t{xcb_get_maximum_request_length(c)} * 4;
  const uint64_t row_bytes = static_cast<uint64_t>(x11.width) * 4;
  const uint64_t rows_per_put = max_request_bytes > kPutImageHeaderBytes
                                    ? (max_request_bytes - kPutImageHeaderBytes) / row_bytes
                                    : 0;
  x11.rows_per_put = static_cast<uint32_t>(rows_per_put < 65535 ? rows_per_put : 65535);
  if (x11.rows_per_put == 0) {
    return fail_open(reason, reason_size,
                     "the maximum request length holds less than one row");
  }

  x11.window = xcb_generate_id(c);
  xcb_void_cookie_t created;
  if (x11.overlay) {
    x11.colormap = xcb_generate_id(c);
    xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, x11.colormap, screen->root, visual->visual_id);
    // Values in the order of their mask bits. A window of another depth than its parent
    // needs its own border pixel and colormap.
    const uint32_t values[] = {0, 0, 1, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                               x11.colormap};
    created = xcb_create_window_checked(
        c, 32, x11.window, screen->root, 0, 0, static_cast<uint16_t>(x11.width),
        static_cast<uint16_t>(x11.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual->visual_id,
        XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK |
            XCB_CW_COLORMAP,
        values);
  } else {
    const uint32_t values[] = {screen->black_pixel, XCB_BACKING_STORE_WHEN_MAPPED,
                               XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    created = xcb_create_window_checked(
        c, x11.depth, x11.window, screen->root, 0, 0, static_cast<uint16_t>(x11.width),
        static_cast<uint16_t>(x11.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual->visual_id,
        XCB_CW_BACK_PIXEL | XCB_CW_BACKING_STORE | XCB_CW_EVENT_MASK, values);
  }
  if (xcb_generic_error_t* error = xcb_request_check(c, created); error != nullptr) {
    char detail[48];
    std::snprintf(detail, sizeof detail, "cannot create the window (X error %u)", error->error_code);
    std::free(error);
    return fail_open(reason, reason_size, detail);
  }
  name_window(c, x11.window);
  if (x11.overlay) {
    // An empty input region: the window takes no pointer events at all.
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                         x11.window, 0, 0, 0, nullptr);
    // Compositors may hand a full-screen window the screen directly ("unredirect"), which
    // would drop its alpha; 2 asks them never to.
    const xcb_atom_t bypass = intern_atom(c, "_NET_WM_BYPASS_COMPOSITOR");
    const uint32_t never = 2;
    if (bypass != XCB_NONE) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, x11.window, bypass, XCB_ATOM_CARDINAL, 32, 1,
                          &never);
    }
  } else {
    x11.wm_protocols = intern_atom(c, "WM_PROTOCOLS");
    x11.wm_delete_window = intern_atom(c, "WM_DELETE_WINDOW");
    if (x11.wm_protocols != XCB_NONE && x11.wm_delete_window != XCB_NONE) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, x11.window, x11.wm_protocols,
                          XCB_ATOM_ATOM, 32, 1, &x11.wm_delete_window);
    }
  }
  const uint32_t no_exposures[] = {0};
  x11.gc = xcb_generate_id(c);
  xcb_create_gc(c, x11.gc, x11.window, XCB_GC_GRAPHICS_EXPOSURES, no_exposures);

  if (!make_staging(c)) return fail_open(reason, reason_size, "out of memory for the frame buffer");

  select_server_events(c);
  xcb_map_window(c, x11.window);
  if (x11.overlay) {
    const uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c, x11.window, XCB_CONFIG_WINDOW_STACK_MODE, above);
    x11.last_raise_nanos = display_monotonic_nanos();
  }
  sync_with_server();
  if (xcb_connection_has_error(c)) {
    return fail_open(reason, reason_size, "the connection broke");
  }
  // The map's exposure and anything else that came with the replies: the first present
  // shows the whole frame anyway, so a repaint is dropped. A compositing manager that came
  // or went since its owner was asked is not: the window is of the wrong kind, and the
  // reopen it asks for is the only way to the right one (nothing else would report it).
  handle_queued_events();
  if (x11.pending == kDisplayEventRepaint) x11.pending = kDisplayEventNone;
  *width = x11.width;
  *height = x11.height;
  return true;
}

bool x11_open(int32_t* width, int32_t* height) {
  return display_open_or_report(x11_open_with_reason, width, height);
}

// Only the damaged rectangles are composed (preview), copied and byte-swapped into the
// staging buffer and sent: MIT-SHM puts each sub-rectangle; PutImage sends the rows they
// span, whole rows in bands (the rest of each row is unchanged, so sending it is harmless).
bool x11_present(const uint32_t* pixels, int32_t width, int32_t height, const DisplayRect* damage,
                 int32_t damage_count) {
  if (x11.connection == nullptr) {
    std::fputs("X11 output: present without an open window\n", stderr);
    return false;
  }
  if (width != x11.width || height != x11.height) {
    std::fprintf(stderr, "X11 output: frame of %d x %d for a window of %d x %d\n", width, height,
                 x11.width, x11.height);
    return false;
  }
  SigpipeBlock block;
  handle_events();
  wait_for_frame_tick();
  if (x11.window != XCB_NONE && !xcb_connection_has_error(x11.connection)) {
    DisplayRect rects[kDisplayMaxDamage];
    const int32_t count = usable_damage(damage, damage_count, rects);
    const bool transformed = !x11.overlay || x11.swap_bytes || x11.staging_is_shm;
    for (int32_t k = 0; k < count; ++k) {
      const DisplayRect& r = rects[k];
      if (!x11.overlay) {
        compose_preview(pixels, r);
      } else if (transformed) {
        copy_rect(pixels, r);
      }
      if (x11.swap_bytes) swap_staging_bytes(r);
      if (x11.staging_is_shm) {
        xcb_shm_put_image(x11.connection, x11.window, x11.gc, static_cast<uint16_t>(width),
                          static_cast<uint16_t>(height), static_cast<uint16_t>(r.x),
                          static_cast<uint16_t>(r.y), static_cast<uint16_t>(r.width),
                          static_cast<uint16_t>(r.height), static_cast<int16_t>(r.x),
                          static_cast<int16_t>(r.y), x11.depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0,
                          x11.shm_seg, 0);
      } else {
        put_image_bands(transformed ? x11.staging : pixels, r.y, r.height);
      }
    }
    raise_when_wanted();
    sync_with_server();
  }
  if (xcb_connection_has_error(x11.connection)) {
    std::fprintf(stderr, "X11 output: lost the connection to display '%s'\n", x11.display_name);
    release_local();
    return false;
  }
  return true;
}

void x11_close() {
  if (x11.connection == nullptr) return;
  SigpipeBlock block;
  xcb_connection_t* c = x11.connection;
  if (!xcb_connection_has_error(c)) {
    if (x11.window != XCB_NONE) {
      xcb_unmap_window(c, x11.window);
      xcb_destroy_window(c, x11.window);
    }
    xcb_free_gc(c, x11.gc);
    if (x11.colormap != XCB_NONE) xcb_free_colormap(c, x11.colormap);
    if (x11.staging_is_shm) xcb_shm_detach(c, x11.shm_seg);
    // The window must be gone from the screen when close returns, not whenever the server
    // gets to it.
    sync_with_server();
  }
  release_local();
}

// The screen's new size, taken in place: the window is resized to it (what it showed stays
// until the next present) and the staging buffer is made anew for it.
bool x11_resize(int32_t* width, int32_t* height) {
  if (x11.connection == nullptr || xcb_connection_has_error(x11.connection)) return false;
  SigpipeBlock block;
  xcb_connection_t* c = x11.connection;
  xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, x11.root), nullptr);
  if (geometry == nullptr) return false;
  const int32_t w = geometry->width;
  const int32_t h = geometry->height;
  std::free(geometry);
  const uint64_t max_request_bytes = uint64_t{xcb_get_maximum_request_length(c)} * 4;
  const uint64_t rows = max_request_bytes > kPutImageHeaderBytes
                            ? (max_request_bytes - kPutImageHeaderBytes) / (static_cast<uint64_t>(w) * 4)
                            : 0;
  if (w < 1 || h < 1 || rows == 0) return false;
  if (x11.staging_is_shm) xcb_shm_detach(c, x11.shm_seg);
  release_staging();
  x11.width = w;
  x11.height = h;
  x11.rows_per_put = static_cast<uint32_t>(rows < 65535 ? rows : 65535);
  if (!make_staging(c)) return false;
  if (x11.window != XCB_NONE) {
    const uint32_t size[] = {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
    xcb_configure_window(c, x11.window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
  }
  sync_with_server();
  handle_queued_events();
  x11.pending = kDisplayEventNone;  // the change is taken; the next present shows it whole
  if (xcb_connection_has_error(c)) return false;
  *width = w;
  *height = h;
  return true;
}

int32_t x11_watches(DisplayWatch* watches, int32_t max) {
  if (x11.connection == nullptr || max < 1) return 0;
  watches[0] = DisplayWatch{xcb_get_file_descriptor(x11.connection), POLLIN};
  return 1;
}

DisplayEvent x11_service() {
  if (x11.connection == nullptr) return kDisplayEventNone;
  SigpipeBlock block;
  handle_events();
  if (xcb_connection_has_error(x11.connection)) {
    std::fprintf(stderr, "X11 output: lost the connection to display '%s'\n", x11.display_name);
    release_local();
    return kDisplayEventLost;
  }
  xcb_flush(x11.connection);
  const DisplayEvent event = x11.pending;
  x11.pending = kDisplayEventNone;
  return event;
}

int32_t x11_wait_millis() {
  if (x11.connection == nullptr) return -1;
  handle_queued_events();
  if (x11.pending != kDisplayEventNone || xcb_connection_has_error(x11.connection)) return 0;
  if (x11.raise_wanted) return display_millis_until(x11.last_raise_nanos + kRaisePeriodNanos);
  return -1;
}

const DisplayOutput kX11Output{"x11",       x11_open,    x11_present,     x11_close,
                               x11_watches, x11_service, x11_wait_millis, x11_resize};

}  // namespace

bool x11_open_with_reason(int32_t* width, int32_t* height, char* reason, size_t reason_size) {
  SigpipeBlock block;
  return x11_open_impl(width, height, reason, reason_size);
}

const DisplayOutput* display_x11() { return &kX11Output; }

// A frame that changed nothing keeps the frame rhythm; the server's events are service's.
void display_x11_idle() {
  if (x11.connection == nullptr) return;
  wait_for_frame_tick();
}
