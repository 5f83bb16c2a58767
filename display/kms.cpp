// KMS output: shows each presented frame through Linux kernel modesetting, for a machine
// without a desktop (a Raspberry Pi running the console, a kiosk).
//
// Open takes the first /dev/dri/card* that has modesetting resources and a connected
// connector (on a Pi 4 or 5 card0 is the render-only GPU and the display is another card),
// through the atomic API. The CRTC that already drives the connector keeps its mode, so a
// video or the console below stays as it is; only when the connector is dark does open set
// its preferred mode, and close turns it dark again. The frame goes on an overlay plane of
// that CRTC at the CRTC's full size, above the primary plane, with premultiplied blending
// (the surface is premultiplied: straight alpha would wrap bright colours); where no overlay
// plane takes ARGB8888 it goes on the primary plane as XRGB8888 (transparent areas black),
// and close gives the primary plane back what it showed.
//
// Two dumb buffers take turns. The frame is drawn in ordinary memory and only the
// rectangles a buffer has missed since it was last shown are copied into it: dumb buffers
// are often write-combined, so blending into them (which reads) would be slow. Each present
// waits for the page-flip event of the previous one (poll on the device, bounded), so a
// running ticker is paced by the display's own vblank. Presenting allocates nothing: the
// atomic request is built in fixed arrays and handed to the ioctl directly.
//
// The display is never kept from another program. DRM master (the right to change what the
// display shows, and to make the kernel probe a connector) is held only while open probes
// and lights the display, around each commit, and while a connector is probed after a
// hot-plug, and dropped right after each, so a desktop
// or a video player that starts later becomes master as it opens the card, or takes it
// with SET_MASTER (since Linux 5.10 an fd that was master may take master back while no
// other client holds it; older kernels allow that to root only, and there master is kept
// while open, with one line saying so). Another program holding master shows as EBUSY from
// SET_MASTER: open fails with one line, and kms_failed_busy() tells the chooser to try
// again now and then, since the kernel announces no master going away. While open, a
// takeover is noticed at the next present, and without one (a still picture) through
// inotify: every program that takes the display opens the card first, and an open of the
// card by anyone else makes the output check that master can still be had. Either way one
// line, and the device is closed, which takes our framebuffers and their plane off the
// display even without master.
//
// The kernel's uevents (display/uevent.h) are watched while open: on a hot-plug event the
// connector is probed again; disconnected means the output is lost, and a mode of another
// size (a replaced monitor) is a resize, taken in place: the old frame stays on the display
// until the first frame at the new size replaces it, mode and all, in one commit. A commit that fails, or a flip
// event that never comes, makes present write one line and return false after releasing
// everything; the picture goes on headless until a display can be used again.
#include "display/kms.h"

#include <dirent.h>
#include <drm_fourcc.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/output_support.h"
#include "display/uevent.h"

namespace {

constexpr int kBuffers = 2;
constexpr int kMaxPlanes = 32;
// How long a flip may take before the device counts as gone: many frames at any refresh
// rate, short enough that a stuck display does not hold the program for long.
constexpr int kFlipTimeoutMillis = 1000;
constexpr int kMaxCards = 16;

// An atomic request in fixed storage: properties are added in any order and grouped by
// object when committed.
constexpr int kMaxAtomicProps = 48;
struct AtomicRequest {
  uint32_t count = 0;
  uint32_t object[kMaxAtomicProps];
  uint32_t property[kMaxAtomicProps];
  uint64_t value[kMaxAtomicProps];
};

// Property ids of one object; 0 where the object lacks the property.
struct PlaneProps {
  uint32_t fb_id, crtc_id, src_x, src_y, src_w, src_h, crtc_x, crtc_y, crtc_w, crtc_h;
  uint32_t zpos, blend_mode, alpha, damage_clips;
};

// What a plane showed before open changed it, put back by close.
struct PlaneState {
  uint64_t fb_id, crtc_id, src_x, src_y, src_w, src_h, crtc_x, crtc_y, crtc_w, crtc_h;
};

struct Buffer {
  uint32_t handle = 0;  // dumb buffer GEM handle, 0 when none
  uint32_t fb = 0;      // framebuffer id, 0 when none
  uint32_t pitch = 0;   // bytes per row
  uint64_t size = 0;
  uint8_t* map = nullptr;  // MAP_FAILED never stays here
  DisplayDamage missed{};  // what this buffer lacks of the current frame
};

struct KmsOutput {
  int fd = -1;
  int uevents = -1;          // the kernel's hot-plug announcements, -1 when unavailable
  int opens = -1;            // inotify: someone else opened the card (a takeover may follow)
  bool keep_master = false;  // the kernel lets us take master back only as root: keep it
  char path[64] = {};
  uint32_t crtc = 0;
  uint32_t connector = 0;
  uint32_t plane = 0;
  PlaneProps plane_props{};
  bool primary_fallback = false;
  PlaneState primary_before{};  // the primary plane as it was (fallback only)
  bool set_mode = false;        // open lit the CRTC; close turns it off
  uint32_t mode_blob = 0;
  uint32_t crtc_mode_id = 0, crtc_active = 0, connector_crtc_id = 0;  // property ids
  uint32_t damage_blob = 0;  // FB_DAMAGE_CLIPS of the last commit, destroyed after the next
  int32_t width = 0;
  int32_t height = 0;
  Buffer buffers[kBuffers];
  int shown = -1;             // buffer on screen (or about to be), -1 before the first flip
  bool flip_pending = false;  // a page-flip event is still to come
  // A size change taken in place: the mode the next present sets (when open set the mode
  // itself), and the buffers still on screen until it does.
  drmModeModeInfo new_mode{};
  bool resize_pending = false;
  Buffer old_buffers[kBuffers];
  uint32_t format = 0;
};

KmsOutput kms;
// The last open or loss was for another program holding DRM master.
bool failed_busy = false;

void add(AtomicRequest* request, uint32_t object, uint32_t property, uint64_t value) {
  if (property == 0 || request->count >= kMaxAtomicProps) return;
  request->object[request->count] = object;
  request->property[request->count] = property;
  request->value[request->count] = value;
  ++request->count;
}

// Hands the request to DRM_IOCTL_MODE_ATOMIC; returns 0 or the errno.
int commit(int fd, const AtomicRequest& request, uint32_t flags) {
  uint32_t objects[kMaxAtomicProps];
  uint32_t counts[kMaxAtomicProps];
  uint32_t props[kMaxAtomicProps];
  uint64_t values[kMaxAtomicProps];
  uint32_t object_count = 0;
  uint32_t n = 0;
  bool taken[kMaxAtomicProps] = {};
  for (uint32_t i = 0; i < request.count; ++i) {
    if (taken[i]) continue;
    objects[object_count] = request.object[i];
    counts[object_count] = 0;
    for (uint32_t j = i; j < request.count; ++j) {
      if (taken[j] || request.object[j] != request.object[i]) continue;
      taken[j] = true;
      props[n] = request.property[j];
      values[n] = request.value[j];
      ++n;
      ++counts[object_count];
    }
    ++object_count;
  }
  drm_mode_atomic atomic{};
  atomic.flags = flags;
  atomic.count_objs = object_count;
  atomic.objs_ptr = reinterpret_cast<uintptr_t>(objects);
  atomic.count_props_ptr = reinterpret_cast<uintptr_t>(counts);
  atomic.props_ptr = reinterpret_cast<uintptr_t>(props);
  atomic.prop_values_ptr = reinterpret_cast<uintptr_t>(values);
  return drmIoctl(fd, DRM_IOCTL_MODE_ATOMIC, &atomic) == 0 ? 0 : errno;
}

// Property ids and values of one object, looked up by name (open only: libdrm allocates).
class ObjectProps {
 public:
  ObjectProps(int fd, uint32_t object, uint32_t type)
      : fd_(fd), props_(drmModeObjectGetProperties(fd, object, type)) {}
  ~ObjectProps() { drmModeFreeObjectProperties(props_); }
  ObjectProps(const ObjectProps&) = delete;
  ObjectProps& operator=(const ObjectProps&) = delete;
  bool ok() const { return props_ != nullptr; }
  // The property's id (0 if absent); `value` and `info` (owned by the caller) when given.
  uint32_t find(const char* name, uint64_t* value = nullptr,
                drmModePropertyRes** info = nullptr) const {
    if (props_ == nullptr) return 0;
    for (uint32_t i = 0; i < props_->count_props; ++i) {
      drmModePropertyRes* p = drmModeGetProperty(fd_, props_->props[i]);
      if (p == nullptr) continue;
      if (std::strcmp(p->name, name) == 0) {
        const uint32_t id = p->prop_id;
        if (value != nullptr) *value = props_->prop_values[i];
        if (info != nullptr) {
          *info = p;
        } else {
          drmModeFreeProperty(p);
        }
        return id;
      }
      drmModeFreeProperty(p);
    }
    return 0;
  }

 private:
  int fd_;
  drmModeObjectProperties* props_;
};

bool plane_takes(const drmModePlane* plane, uint32_t format) {
  for (uint32_t i = 0; i < plane->count_formats; ++i) {
    if (plane->formats[i] == format) return true;
  }
  return false;
}

// Describes one plane for kms_choose_plane and notes its property ids.
KmsPlaneInfo describe_plane(int fd, const drmModePlane* plane, PlaneProps* ids) {
  KmsPlaneInfo info{};
  info.possible_crtcs = plane->possible_crtcs;
  info.argb8888 = plane_takes(plane, DRM_FORMAT_ARGB8888);
  info.xrgb8888 = plane_takes(plane, DRM_FORMAT_XRGB8888);
  info.busy = plane->fb_id != 0;
  const ObjectProps props(fd, plane->plane_id, DRM_MODE_OBJECT_PLANE);
  uint64_t type = DRM_PLANE_TYPE_OVERLAY;
  props.find("type", &type);
  info.type = static_cast<uint32_t>(type);
  *ids = PlaneProps{};
  ids->fb_id = props.find("FB_ID");
  ids->crtc_id = props.find("CRTC_ID");
  ids->src_x = props.find("SRC_X");
  ids->src_y = props.find("SRC_Y");
  ids->src_w = props.find("SRC_W");
  ids->src_h = props.find("SRC_H");
  ids->crtc_x = props.find("CRTC_X");
  ids->crtc_y = props.find("CRTC_Y");
  ids->crtc_w = props.find("CRTC_W");
  ids->crtc_h = props.find("CRTC_H");
  ids->damage_clips = props.find("FB_DAMAGE_CLIPS");
  drmModePropertyRes* p = nullptr;
  uint64_t value = 0;
  if ((ids->zpos = props.find("zpos", &value, &p)) != 0) {
    info.has_zpos = true;
    info.zpos_mutable = (p->flags & DRM_MODE_PROP_IMMUTABLE) == 0 &&
                        drm_property_type_is(p, DRM_MODE_PROP_RANGE) && p->count_values == 2;
    info.zpos_max = info.zpos_mutable ? p->values[1] : value;
    drmModeFreeProperty(p);
  }
  if ((ids->blend_mode = props.find("pixel blend mode", &value, &p)) != 0) {
    info.has_blend_mode = true;
    for (int i = 0; i < p->count_enums; ++i) {
      if (std::strcmp(p->enums[i].name, "Pre-multiplied") == 0) {
        info.blend_premultiplied = true;
        info.blend_premultiplied_value = p->enums[i].value;
      }
    }
    drmModeFreeProperty(p);
  }
  if ((ids->alpha = props.find("alpha", &value, &p)) != 0) {
    info.has_alpha = p->count_values == 2;
    info.alpha_max = info.has_alpha ? p->values[1] : 0;
    drmModeFreeProperty(p);
  }
  return info;
}

void release_buffer(int fd, Buffer* b) {
  if (b->map != nullptr) munmap(b->map, b->size);
  if (b->fb != 0) drmModeRmFB(fd, b->fb);
  if (b->handle != 0) {
    drm_mode_destroy_dumb destroy{};
    destroy.handle = b->handle;
    drmIoctl(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
  }
  *b = Buffer{};
}

// Returns 0 or the errno of the step that failed, naming it in `what`.
int make_buffer(int fd, int32_t width, int32_t height, uint32_t format, Buffer* b,
                const char** what) {
  drm_mode_create_dumb create{};
  create.width = static_cast<uint32_t>(width);
  create.height = static_cast<uint32_t>(height);
  create.bpp = 32;
  *what = "create a dumb buffer";
  if (drmIoctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &create) != 0) return errno;
  b->handle = create.handle;
  b->pitch = create.pitch;
  b->size = create.size;
  const uint32_t handles[4] = {b->handle, 0, 0, 0};
  const uint32_t pitches[4] = {b->pitch, 0, 0, 0};
  const uint32_t offsets[4] = {0, 0, 0, 0};
  *what = "add a framebuffer";
  if (drmModeAddFB2(fd, create.width, create.height, format, handles, pitches, offsets, &b->fb,
                    0) != 0) {
    return errno;
  }
  drm_mode_map_dumb map{};
  map.handle = b->handle;
  *what = "map a dumb buffer";
  if (drmIoctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0) return errno;
  void* pixels = mmap(nullptr, b->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                      static_cast<off_t>(map.offset));
  if (pixels == MAP_FAILED) return errno;
  b->map = static_cast<uint8_t*>(pixels);
  // A new dumb buffer is zeroed (transparent); it lacks nothing until the first frame.
  return 0;
}

// Frees everything open took, without touching what the display shows.
void release_all() {
  if (kms.fd >= 0) {
    for (Buffer& b : kms.buffers) release_buffer(kms.fd, &b);
    for (Buffer& b : kms.old_buffers) release_buffer(kms.fd, &b);
    if (kms.mode_blob != 0) drmModeDestroyPropertyBlob(kms.fd, kms.mode_blob);
    if (kms.damage_blob != 0) drmModeDestroyPropertyBlob(kms.fd, kms.damage_blob);
    close(kms.fd);
  }
  if (kms.uevents >= 0) close(kms.uevents);
  if (kms.opens >= 0) close(kms.opens);
  kms = KmsOutput{};
}

// DRM master for one change of the display: 0, or the errno (EBUSY: another program holds
// it).
int take_master() {
  if (kms.keep_master) return 0;
  return drmSetMaster(kms.fd) == 0 ? 0 : errno;
}

void give_master() {
  if (!kms.keep_master) drmDropMaster(kms.fd);
}

// Reads the events waiting on the device (the fd is non-blocking); 0 or the errno.
int read_events() {
  alignas(drm_event_vblank) char buffer[1024];
  const ssize_t n = read(kms.fd, buffer, sizeof buffer);
  if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : errno;
  if (n == 0) return ENODEV;
  size_t at = 0;
  while (at + sizeof(drm_event) <= static_cast<size_t>(n)) {
    drm_event header;
    std::memcpy(&header, buffer + at, sizeof header);
    if (header.length < sizeof header) break;
    if (header.type == DRM_EVENT_FLIP_COMPLETE) kms.flip_pending = false;
    at += header.length;
  }
  return 0;
}

// Waits for the pending flip, at most kFlipTimeoutMillis; 0 or the errno (ETIMEDOUT).
int wait_for_flip() {
  const int64_t deadline =
      display_monotonic_nanos() + int64_t{kFlipTimeoutMillis} * kDisplayNanosPerMilli;
  while (kms.flip_pending) {
    const int left = display_millis_until(deadline);
    if (left <= 0) return ETIMEDOUT;
    pollfd p{kms.fd, POLLIN, 0};
    const int ready = poll(&p, 1, left);
    if (ready < 0 && errno != EINTR) return errno;
    if (ready > 0) {
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return ENODEV;
      const int e = read_events();
      if (e != 0) return e;
    }
  }
  return 0;
}

void add_plane_on(AtomicRequest* r, uint32_t fb) {
  const PlaneProps& p = kms.plane_props;
  const uint32_t plane = kms.plane;
  add(r, plane, p.fb_id, fb);
  add(r, plane, p.crtc_id, kms.crtc);
  add(r, plane, p.src_x, 0);
  add(r, plane, p.src_y, 0);
  add(r, plane, p.src_w, static_cast<uint64_t>(kms.width) << 16);
  add(r, plane, p.src_h, static_cast<uint64_t>(kms.height) << 16);
  add(r, plane, p.crtc_x, 0);
  add(r, plane, p.crtc_y, 0);
  add(r, plane, p.crtc_w, static_cast<uint64_t>(kms.width));
  add(r, plane, p.crtc_h, static_cast<uint64_t>(kms.height));
}

// Puts the planes and the CRTC back as open found them (best effort: the device may be
// gone). Blocking, so that the display shows the result before close returns.
void restore_display() {
  AtomicRequest r;
  const PlaneProps& p = kms.plane_props;
  const uint32_t plane = kms.plane;
  const PlaneState& s = kms.primary_before;
  if (kms.primary_fallback && s.fb_id != 0 && !kms.set_mode) {
    add(&r, plane, p.fb_id, s.fb_id);
    add(&r, plane, p.crtc_id, s.crtc_id);
    add(&r, plane, p.src_x, s.src_x);
    add(&r, plane, p.src_y, s.src_y);
    add(&r, plane, p.src_w, s.src_w);
    add(&r, plane, p.src_h, s.src_h);
    add(&r, plane, p.crtc_x, s.crtc_x);
    add(&r, plane, p.crtc_y, s.crtc_y);
    add(&r, plane, p.crtc_w, s.crtc_w);
    add(&r, plane, p.crtc_h, s.crtc_h);
    // The framebuffer it showed may have gone with its owner; then the plane goes dark.
    if (commit(kms.fd, r, 0) == 0) return;
    r = AtomicRequest{};
  }
  add(&r, plane, p.fb_id, 0);
  add(&r, plane, p.crtc_id, 0);
  uint32_t flags = 0;
  if (kms.set_mode) {
    add(&r, kms.crtc, kms.crtc_active, 0);
    add(&r, kms.crtc, kms.crtc_mode_id, 0);
    add(&r, kms.connector, kms.connector_crtc_id, 0);
    flags = DRM_MODE_ATOMIC_ALLOW_MODESET;
  }
  commit(kms.fd, r, flags);
}

// restore_display when master can be had; otherwise closing the device (which follows)
// is all that can be done, and it takes our plane off.
void restore_if_master() {
  if (take_master() != 0) return;
  restore_display();
  give_master();
}

// Writes "KMS output: '<card>': <detail>" as the reason, releases the card, returns `e`
// (never 0).
int fail_card(char* reason, size_t reason_size, int e, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int fail_card(char* reason, size_t reason_size, int e, const char* format, ...) {
  char detail[192];
  va_list args;
  va_start(args, format);
  std::vsnprintf(detail, sizeof detail, format, args);
  va_end(args);
  display_set_reason(reason, reason_size, "KMS output: '%s': %s", kms.path, detail);
  release_all();
  return e != 0 ? e : EIO;  // 0 would read as success
}

constexpr const char* kBusyReason = "another program is DRM master (drawing on this display)";

// Opens the card as master (the opener becomes master when nobody else is), having checked
// that master can be taken back once given up. Master stays held until open's first
// commit: only a master's connector query probes the display (a non-master reads what was
// last probed). Returns 0, EBUSY when another program holds master, or the errno of the
// open.
int open_card(const char* path) {
  kms.fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (kms.fd < 0) return errno;
  if (!drmIsMaster(kms.fd)) return EBUSY;
  drmDropMaster(kms.fd);
  if (drmSetMaster(kms.fd) == 0) return 0;
  if (errno == EBUSY) return EBUSY;  // taken in between
  // A kernel before 5.10 lets only root take master back: open again and keep it.
  close(kms.fd);
  kms.fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (kms.fd < 0) return errno;
  if (!drmIsMaster(kms.fd)) return EBUSY;
  kms.keep_master = true;
  return 0;
}

// Tries one card. Returns 0 when it opened, else the errno to report (ENODEV: no display
// here, try the next card quietly; EBUSY: another program is master), with `reason` naming
// the object.
int try_card(const char* path, int32_t* width, int32_t* height, char* reason, size_t reason_size) {
  kms = KmsOutput{};
  std::snprintf(kms.path, sizeof kms.path, "%s", path);
  const int opened = open_card(path);
  if (opened == EBUSY) return fail_card(reason, reason_size, EBUSY, "%s", kBusyReason);
  if (opened != 0) {
    display_set_reason(reason, reason_size, "KMS output: cannot open '%s': %s", path,
                       std::strerror(opened));
    release_all();
    return opened;
  }
  // Watched from before the connectors are probed, so that no change after it is missed.
  kms.uevents = uevent_open();
  kms.opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (kms.opens >= 0 && inotify_add_watch(kms.opens, path, IN_OPEN) < 0) {
    close(kms.opens);
    kms.opens = -1;
  }
  if (drmSetClientCap(kms.fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1) != 0 ||
      drmSetClientCap(kms.fd, DRM_CLIENT_CAP_ATOMIC, 1) != 0) {
    return fail_card(reason, reason_size, ENODEV, "no atomic modesetting");
  }
  drmModeRes* res = drmModeGetResources(kms.fd);
  if (res == nullptr) return fail_card(reason, reason_size, ENODEV, "no modesetting resources");

  // The first connected connector with a mode, and the CRTC that drives it (or can).
  drmModeModeInfo mode{};
  int crtc_index = -1;
  bool active = false;
  for (int i = 0; i < res->count_connectors && crtc_index < 0; ++i) {
    drmModeConnector* c = drmModeGetConnector(kms.fd, res->connectors[i]);
    if (c == nullptr) continue;
    if (c->connection == DRM_MODE_CONNECTED && c->count_modes > 0 &&
        c->connector_type != DRM_MODE_CONNECTOR_WRITEBACK) {
      const ObjectProps props(kms.fd, c->connector_id, DRM_MODE_OBJECT_CONNECTOR);
      uint64_t current = 0;
      kms.connector_crtc_id = props.find("CRTC_ID", &current);
      for (int k = 0; k < res->count_crtcs && current != 0; ++k) {
        if (res->crtcs[k] != current) continue;
        drmModeCrtc* crtc = drmModeGetCrtc(kms.fd, res->crtcs[k]);
        if (crtc != nullptr && crtc->mode_valid) {
          crtc_index = k;
          mode = crtc->mode;
          active = true;
        }
        drmModeFreeCrtc(crtc);
      }
      // Dark: its preferred mode (else the first) on a CRTC one of its encoders can use.
      for (int e = 0; e < c->count_encoders && crtc_index < 0; ++e) {
        drmModeEncoder* enc = drmModeGetEncoder(kms.fd, c->encoders[e]);
        if (enc == nullptr) continue;
        for (int k = 0; k < res->count_crtcs && crtc_index < 0; ++k) {
          if ((enc->possible_crtcs & (1u << k)) == 0) continue;
          drmModeCrtc* crtc = drmModeGetCrtc(kms.fd, res->crtcs[k]);
          const bool in_use = crtc == nullptr || crtc->mode_valid;
          drmModeFreeCrtc(crtc);
          if (in_use) continue;
          crtc_index = k;
          mode = c->modes[0];
          for (int m = 0; m < c->count_modes; ++m) {
            if ((c->modes[m].type & DRM_MODE_TYPE_PREFERRED) != 0) {
              mode = c->modes[m];
              break;
            }
          }
        }
        drmModeFreeEncoder(enc);
      }
      if (crtc_index >= 0) kms.connector = c->connector_id;
    }
    drmModeFreeConnector(c);
  }
  if (crtc_index >= 0) kms.crtc = res->crtcs[crtc_index];
  drmModeFreeResources(res);
  if (crtc_index < 0) return fail_card(reason, reason_size, ENODEV, "no connected display");
  kms.width = mode.hdisplay;
  kms.height = mode.vdisplay;
  if (kms.width <= 0 || kms.height <= 0)
    return fail_card(reason, reason_size, ENODEV, "the display's mode has no size");

  // The plane.
  drmModePlaneRes* plane_res = drmModeGetPlaneResources(kms.fd);
  if (plane_res == nullptr)
    return fail_card(reason, reason_size, errno, "cannot list planes: %s", std::strerror(errno));
  KmsPlaneInfo infos[kMaxPlanes];
  PlaneProps ids[kMaxPlanes];
  uint32_t plane_ids[kMaxPlanes];
  PlaneState states[kMaxPlanes] = {};
  size_t count = 0;
  for (uint32_t i = 0; i < plane_res->count_planes && count < kMaxPlanes; ++i) {
    drmModePlane* plane = drmModeGetPlane(kms.fd, plane_res->planes[i]);
    if (plane == nullptr) continue;
    infos[count] = describe_plane(kms.fd, plane, &ids[count]);
    plane_ids[count] = plane->plane_id;
    const ObjectProps props(kms.fd, plane->plane_id, DRM_MODE_OBJECT_PLANE);
    PlaneState& s = states[count];
    props.find("FB_ID", &s.fb_id);
    props.find("CRTC_ID", &s.crtc_id);
    props.find("SRC_X", &s.src_x);
    props.find("SRC_Y", &s.src_y);
    props.find("SRC_W", &s.src_w);
    props.find("SRC_H", &s.src_h);
    props.find("CRTC_X", &s.crtc_x);
    props.find("CRTC_Y", &s.crtc_y);
    props.find("CRTC_W", &s.crtc_w);
    props.find("CRTC_H", &s.crtc_h);
    drmModeFreePlane(plane);
    ++count;
  }
  drmModeFreePlaneResources(plane_res);
  const KmsPlaneChoice choice = kms_choose_plane(infos, count, static_cast<uint32_t>(crtc_index));
  if (choice.plane < 0)
    return fail_card(reason, reason_size, ENODEV,
                     "no plane of the display's CRTC takes ARGB8888 or XRGB8888");
  kms.plane = plane_ids[choice.plane];
  kms.plane_props = ids[choice.plane];
  kms.primary_fallback = choice.primary_fallback;
  kms.primary_before = states[choice.plane];
  kms.format = choice.format;

  for (Buffer& b : kms.buffers) {
    const char* what = "";
    const int e = make_buffer(kms.fd, kms.width, kms.height, choice.format, &b, &what);
    if (e != 0)
      return fail_card(reason, reason_size, e, "cannot %s of %d x %d: %s", what, kms.width,
                       kms.height, std::strerror(e));
  }

  // The first commit shows buffer 0 (transparent) and tells whether we may draw at all.
  AtomicRequest r;
  add_plane_on(&r, kms.buffers[0].fb);
  const PlaneProps& p = kms.plane_props;
  if (choice.set_zpos) add(&r, kms.plane, p.zpos, choice.zpos);
  if (choice.set_blend_mode) add(&r, kms.plane, p.blend_mode, choice.blend_mode);
  if (choice.set_alpha) add(&r, kms.plane, p.alpha, choice.alpha);
  uint32_t flags = 0;
  if (!active) {
    const ObjectProps crtc_props(kms.fd, kms.crtc, DRM_MODE_OBJECT_CRTC);
    kms.crtc_mode_id = crtc_props.find("MODE_ID");
    kms.crtc_active = crtc_props.find("ACTIVE");
    if (kms.crtc_mode_id == 0 || kms.crtc_active == 0 || kms.connector_crtc_id == 0) {
      return fail_card(reason, reason_size, ENODEV, "the CRTC lacks MODE_ID or ACTIVE");
    }
    if (drmModeCreatePropertyBlob(kms.fd, &mode, sizeof mode, &kms.mode_blob) != 0) {
      return fail_card(reason, reason_size, errno, "cannot make a mode blob: %s",
                       std::strerror(errno));
    }
    add(&r, kms.crtc, kms.crtc_mode_id, kms.mode_blob);
    add(&r, kms.crtc, kms.crtc_active, 1);
    add(&r, kms.connector, kms.connector_crtc_id, kms.crtc);
    flags = DRM_MODE_ATOMIC_ALLOW_MODESET;
  }
  int e = take_master();
  if (e == 0) {
    e = commit(kms.fd, r, flags);
    give_master();
  }
  if (e == EBUSY || e == EACCES) return fail_card(reason, reason_size, EBUSY, "%s", kBusyReason);
  if (e != 0)
    return fail_card(reason, reason_size, e, "cannot show a plane on CRTC %u: %s", kms.crtc,
                     std::strerror(e));
  kms.set_mode = !active;
  kms.shown = 0;
  // Whatever the first present says, both buffers lack the whole first frame.
  for (Buffer& b : kms.buffers) display_damage_add(&b.missed, nullptr, 0, kms.width, kms.height);
  if (kms.keep_master) {
    std::fprintf(stderr,
                 "KMS output: '%s': this kernel lets only root take DRM master back; keeping "
                 "it while the display is in use (another program cannot take the display)\n",
                 path);
  }
  if (choice.primary_fallback) {
    std::fprintf(stderr,
                 "KMS output: '%s' has no overlay plane that takes ARGB8888; drawing on the "
                 "primary plane (transparent areas show black)\n",
                 path);
  }
  *width = kms.width;
  *height = kms.height;
  return 0;
}

// The display's cards in number order (card0, card1, ...), as their numbers.
int list_cards(int* numbers, int max) {
  DIR* dir = opendir("/dev/dri");
  if (dir == nullptr) return 0;
  int n = 0;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strncmp(name, "card", 4) != 0 || name[4] < '0' || name[4] > '9') continue;
    char* end = nullptr;
    const long number = std::strtol(name + 4, &end, 10);
    if (*end != '\0' || number < 0 || number > 9999 || n >= max) continue;
    int at = n++;
    while (at > 0 && numbers[at - 1] > number) {
      numbers[at] = numbers[at - 1];
      --at;
    }
    numbers[at] = static_cast<int>(number);
  }
  closedir(dir);
  return n;
}

bool open_impl(int32_t* width, int32_t* height, char* reason, size_t reason_size) {
  release_all();
  int numbers[kMaxCards];
  const int cards = list_cards(numbers, kMaxCards);
  // The reason worth telling: the first card that could have shown the frame but refused
  // (permission, another master, no memory). Cards without a display (render-only GPUs,
  // nothing plugged in) are passed over quietly.
  char first[256] = "KMS output: no /dev/dri/card* drives a connected display";
  bool serious = false;
  bool busy = false;
  for (int i = 0; i < cards; ++i) {
    char path[32];
    std::snprintf(path, sizeof path, "/dev/dri/card%d", numbers[i]);
    char why[256];
    const int e = try_card(path, width, height, why, sizeof why);
    if (e == 0) {
      failed_busy = false;
      return true;
    }
    busy = busy || e == EBUSY;
    if (!serious && e != ENODEV) {
      std::snprintf(first, sizeof first, "%s", why);
      serious = true;
    }
  }
  failed_busy = busy;
  display_set_reason(reason, reason_size, "%s", first);
  return false;
}

bool kms_open(int32_t* width, int32_t* height) {
  return display_open_or_report(open_impl, width, height);
}

// Gives up the output after an error mid-run: one line, everything released.
bool lost(const char* what, int e) {
  std::fprintf(stderr, "KMS output: '%s': %s: %s; drawing headless until it can be used again\n",
               kms.path, what, std::strerror(e));
  if (e != ENODEV && e != ETIMEDOUT) restore_if_master();
  release_all();
  failed_busy = false;
  return false;
}

// Another program has taken master: our plane comes off as the device closes.
bool lost_to_another_master() {
  std::fprintf(stderr,
               "KMS output: '%s': another program has taken the display (DRM master); drawing "
               "headless until it gives the display up\n",
               kms.path);
  release_all();
  failed_busy = true;
  return false;
}

void copy_rects(Buffer* b, const uint32_t* pixels, int32_t width) {
  for (int32_t i = 0; i < b->missed.count; ++i) {
    const DisplayRect& rect = b->missed.rects[i];
    const size_t bytes = static_cast<size_t>(rect.width) * sizeof(uint32_t);
    for (int32_t y = rect.y; y < rect.y + rect.height; ++y) {
      std::memcpy(b->map + static_cast<size_t>(y) * b->pitch + static_cast<size_t>(rect.x) * 4,
                  pixels + static_cast<size_t>(y) * static_cast<size_t>(width) + rect.x, bytes);
    }
  }
  b->missed.count = 0;
}

// The first frame at a new size: one blocking commit puts it on the plane at its new size
// (with the new mode when open set the mode itself), so the old frame stays until the new
// one shows; then the old buffers go.
bool present_resized(Buffer& b) {
  AtomicRequest r;
  add_plane_on(&r, b.fb);
  uint32_t flags = 0;
  uint32_t blob = 0;
  if (kms.set_mode) {
    if (drmModeCreatePropertyBlob(kms.fd, &kms.new_mode, sizeof kms.new_mode, &blob) != 0)
      return lost("cannot make a mode blob", errno);
    add(&r, kms.crtc, kms.crtc_mode_id, blob);
    add(&r, kms.crtc, kms.crtc_active, 1);
    flags = DRM_MODE_ATOMIC_ALLOW_MODESET;
  }
  if (take_master() != 0) {
    if (blob != 0) drmModeDestroyPropertyBlob(kms.fd, blob);
    return lost_to_another_master();
  }
  const int e = commit(kms.fd, r, flags);
  give_master();
  if (e != 0) {
    if (blob != 0) drmModeDestroyPropertyBlob(kms.fd, blob);
    if (e == EACCES) return lost_to_another_master();
    return lost("cannot show the frame at the new size", e);
  }
  if (blob != 0) {
    if (kms.mode_blob != 0) drmModeDestroyPropertyBlob(kms.fd, kms.mode_blob);
    kms.mode_blob = blob;
  }
  for (Buffer& old : kms.old_buffers) release_buffer(kms.fd, &old);
  kms.resize_pending = false;
  kms.shown = &b == &kms.buffers[0] ? 0 : 1;
  return true;
}

bool kms_present(const uint32_t* pixels, int32_t width, int32_t height, const DisplayRect* damage,
                 int32_t damage_count) {
  if (kms.fd < 0) {
    std::fputs("KMS output: present without an open device\n", stderr);
    return false;
  }
  if (width != kms.width || height != kms.height) {
    std::fprintf(stderr, "KMS output: a %d x %d frame for a %d x %d display\n", width, height,
                 kms.width, kms.height);
    return false;
  }
  const int waited = wait_for_flip();
  if (waited != 0) return lost("no page flip completed", waited);
  for (Buffer& b : kms.buffers) display_damage_add(&b.missed, damage, damage_count, width, height);
  const int next = kms.shown == 0 ? 1 : 0;
  Buffer& b = kms.buffers[next];
  // This present's own damage is what changed since the plane's previous frame.
  DisplayDamage changed{};
  display_damage_add(&changed, damage, damage_count, width, height);
  copy_rects(&b, pixels, width);

  if (kms.resize_pending) return present_resized(b);

  AtomicRequest r;
  add(&r, kms.plane, kms.plane_props.fb_id, b.fb);
  uint32_t clips_blob = 0;
  if (kms.plane_props.damage_clips != 0) {
    drm_mode_rect clips[kDisplayMaxDamage];
    for (int32_t i = 0; i < changed.count; ++i) {
      const DisplayRect& c = changed.rects[i];
      clips[i] = drm_mode_rect{c.x, c.y, c.x + c.width, c.y + c.height};
    }
    if (drmModeCreatePropertyBlob(kms.fd, clips, sizeof(drm_mode_rect) * changed.count,
                                  &clips_blob) == 0) {
      add(&r, kms.plane, kms.plane_props.damage_clips, clips_blob);
    } else {
      clips_blob = 0;  // a hint only: the whole plane counts as changed
    }
  }
  if (take_master() != 0) {
    if (clips_blob != 0) drmModeDestroyPropertyBlob(kms.fd, clips_blob);
    return lost_to_another_master();
  }
  // EBUSY: the previous commit has flipped but not yet finished in the driver; it will
  // within a frame.
  int e = EBUSY;
  for (int attempt = 0; attempt < 10 && e == EBUSY; ++attempt) {
    if (attempt > 0) {
      const timespec pause{0, 2000000};
      nanosleep(&pause, nullptr);
    }
    e = commit(kms.fd, r, DRM_MODE_PAGE_FLIP_EVENT | DRM_MODE_ATOMIC_NONBLOCK);
  }
  give_master();
  if (kms.damage_blob != 0) drmModeDestroyPropertyBlob(kms.fd, kms.damage_blob);
  kms.damage_blob = clips_blob;
  if (e == EACCES) return lost_to_another_master();
  if (e != 0) return lost("cannot flip to the next frame", e);
  kms.shown = next;
  kms.flip_pending = true;
  return true;
}

void kms_close() {
  if (kms.fd < 0) return;
  if (wait_for_flip() == 0) restore_if_master();
  release_all();
}

int32_t kms_watches(DisplayWatch* watches, int32_t max) {
  const int fds[] = {kms.fd, kms.uevents, kms.opens};
  int32_t n = 0;
  for (const int fd : fds) {
    if (fd >= 0 && n < max) watches[n++] = DisplayWatch{fd, POLLIN};
  }
  return n;
}

// The connector probed again after a hot-plug announcement: what it means for the output.
DisplayEvent probe_again() {
  // As master, so that the query probes the display rather than reading the last probe.
  if (take_master() != 0) {
    lost_to_another_master();
    return kDisplayEventLost;
  }
  errno = 0;
  drmModeConnector* c = drmModeGetConnector(kms.fd, kms.connector);
  const int e = errno != 0 ? errno : ENODEV;
  give_master();
  if (c == nullptr) {
    lost("the display's connector has gone", e);
    return kDisplayEventLost;
  }
  const bool connected = c->connection == DRM_MODE_CONNECTED && c->count_modes > 0;
  drmModeModeInfo preferred{};
  if (connected) preferred = c->modes[0];
  for (int m = 0; m < c->count_modes; ++m) {
    if ((c->modes[m].type & DRM_MODE_TYPE_PREFERRED) != 0) {
      preferred = c->modes[m];
      break;
    }
  }
  drmModeFreeConnector(c);
  if (!connected) {
    std::fprintf(stderr,
                 "KMS output: '%s': the display was disconnected; drawing headless until one is "
                 "connected\n",
                 kms.path);
    restore_if_master();
    release_all();
    failed_busy = false;
    return kDisplayEventLost;
  }
  // A mode open set itself follows the display's preferred one (a monitor replaced by
  // another); a mode someone else set is followed as they change it.
  kms.new_mode = preferred;
  if (!kms.set_mode) {
    drmModeCrtc* crtc = drmModeGetCrtc(kms.fd, kms.crtc);
    kms.new_mode = crtc != nullptr && crtc->mode_valid ? crtc->mode : drmModeModeInfo{};
    drmModeFreeCrtc(crtc);
  }
  const bool same = kms.new_mode.hdisplay == kms.width && kms.new_mode.vdisplay == kms.height;
  return same ? kDisplayEventNone : kDisplayEventResize;
}

// After a Resize: new buffers at the new size, shown by the next present; until then the
// old frame stays. False (the caller closes and opens) when the CRTC has no mode to follow
// or the buffers cannot be had.
bool kms_resize(int32_t* width, int32_t* height) {
  const int32_t w = kms.new_mode.hdisplay;
  const int32_t h = kms.new_mode.vdisplay;
  if (kms.fd < 0 || w <= 0 || h <= 0 || kms.resize_pending || wait_for_flip() != 0) return false;
  Buffer fresh[kBuffers];
  for (Buffer& b : fresh) {
    const char* what = "";
    if (make_buffer(kms.fd, w, h, kms.format, &b, &what) != 0) {
      for (Buffer& f : fresh) release_buffer(kms.fd, &f);
      return false;
    }
    display_damage_add(&b.missed, nullptr, 0, w, h);
  }
  for (int i = 0; i < kBuffers; ++i) {
    kms.old_buffers[i] = kms.buffers[i];
    kms.buffers[i] = fresh[i];
  }
  kms.width = w;
  kms.height = h;
  kms.shown = -1;
  kms.resize_pending = true;
  *width = w;
  *height = h;
  return true;
}

DisplayEvent kms_service() {
  if (kms.fd < 0) return kDisplayEventNone;
  pollfd p[3] = {{kms.fd, POLLIN, 0}, {kms.opens, POLLIN, 0}, {kms.uevents, POLLIN, 0}};
  if (poll(p, 3, 0) <= 0) return kDisplayEventNone;
  if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
    lost("the device has gone", ENODEV);
    return kDisplayEventLost;
  }
  if ((p[0].revents & POLLIN) != 0) {
    const int e = read_events();
    if (e != 0) {
      lost("cannot read the device's events", e);
      return kDisplayEventLost;
    }
  }
  if ((p[1].revents & POLLIN) != 0) {
    alignas(inotify_event) char events[4096];
    while (read(kms.opens, events, sizeof events) > 0) {
    }
    // Whoever opened the card became master if nobody was; taking master says which.
    if (take_master() != 0) {
      lost_to_another_master();
      return kDisplayEventLost;
    }
    give_master();
  }
  if ((p[2].revents & POLLIN) != 0 && uevent_drain_drm(kms.uevents)) return probe_again();
  return kDisplayEventNone;
}

const DisplayOutput kKmsOutput{"kms",       kms_open,    kms_present, kms_close,
                               kms_watches, kms_service, nullptr,     kms_resize};

}  // namespace

bool kms_offered() {
  int numbers[kMaxCards];
  return list_cards(numbers, kMaxCards) > 0;
}

bool kms_open_with_reason(int32_t* width, int32_t* height, char* reason, size_t reason_size) {
  return open_impl(width, height, reason, reason_size);
}

const DisplayOutput* display_kms() { return &kKmsOutput; }

bool kms_failed_busy() { return failed_busy; }

KmsPlaneChoice kms_choose_plane(const KmsPlaneInfo* planes, size_t count, uint32_t crtc_index) {
  KmsPlaneChoice choice{};
  choice.plane = -1;
  const uint32_t bit = crtc_index < 32 ? 1u << crtc_index : 0;
  // Overlays: a settable or fixed zpos ranks by its top value above any plane without one;
  // among equals, the later plane stacks higher.
  int32_t best = -1;
  for (size_t i = 0; i < count; ++i) {
    const KmsPlaneInfo& p = planes[i];
    if (p.type != DRM_PLANE_TYPE_OVERLAY || (p.possible_crtcs & bit) == 0 || !p.argb8888 ||
        p.busy) {
      continue;
    }
    if (best >= 0) {
      const KmsPlaneInfo& b = planes[best];
      if (b.has_zpos && !p.has_zpos) continue;
      if (b.has_zpos && p.has_zpos && p.zpos_max < b.zpos_max) continue;
    }
    best = static_cast<int32_t>(i);
  }
  if (best >= 0) {
    const KmsPlaneInfo& p = planes[best];
    choice.plane = best;
    choice.format = DRM_FORMAT_ARGB8888;
    choice.set_zpos = p.has_zpos && p.zpos_mutable;
    choice.zpos = p.zpos_max;
    choice.set_blend_mode = p.has_blend_mode && p.blend_premultiplied;
    choice.blend_mode = p.blend_premultiplied_value;
    choice.set_alpha = p.has_alpha;
    choice.alpha = p.alpha_max;
    return choice;
  }
  for (size_t i = 0; i < count; ++i) {
    const KmsPlaneInfo& p = planes[i];
    if (p.type == DRM_PLANE_TYPE_PRIMARY && (p.possible_crtcs & bit) != 0 && p.xrgb8888) {
      choice.plane = static_cast<int32_t>(i);
      choice.primary_fallback = true;
      choice.format = DRM_FORMAT_XRGB8888;
      return choice;
    }
  }
  return choice;
}
