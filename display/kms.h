// The KMS output's own details beyond display.h: the open that hands its reason for failing
// back to the caller, whether the machine offers a DRM device at all, and the pure decision
// of which plane to draw on, kept apart from the ioctls so that tests can run it without a
// device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "display/display.h"

// KMS output: the frame on an overlay plane of the CRTC that drives the first connected
// display of the first /dev/dri/card* with modesetting, flipped at the display's vblank.
// DRM master is held only while the display is probed or changed. Its watches are the device (flip
// events), the kernel's hot-plug announcements and opens of the card by other programs;
// its service reports a disconnected display or another program's takeover as lost and a
// changed mode as a resize.
const DisplayOutput* display_kms();

// Whether some /dev/dri/card* exists (the output may still fail to open).
bool kms_offered();

// True when the last open failed, or the open output was lost, because another program is
// DRM master. The kernel sends no event when that program lets go, so while this holds and
// KMS ranks above the open output the chooser makes its choice again about once a second.
// (choose.cpp holds a weak default that says false.)
bool kms_failed_busy();

// Like display_kms()->open, but on failure writes the one-line cause (no line feed) into
// `reason` instead of standard error.
bool kms_open_with_reason(int32_t* width, int32_t* height, char* reason, size_t reason_size);

// Whether the last open failed, or the output was lost, because another program holds DRM
// master (a desktop, a video player). The kernel announces no master going away, so the
// chooser tries again now and then while this holds; any other failure waits for a
// hot-plug announcement instead.
bool kms_failed_busy();

// One plane as the device describes it, reduced to what the choice needs. Values are the
// kernel's: `type` is DRM_PLANE_TYPE_*, `possible_crtcs` a mask of CRTC indices.
struct KmsPlaneInfo {
  uint32_t type;
  uint32_t possible_crtcs;
  bool argb8888;  // takes DRM_FORMAT_ARGB8888
  bool xrgb8888;  // takes DRM_FORMAT_XRGB8888
  bool busy;      // shows another client's framebuffer now (FB_ID set)
  bool has_zpos;
  bool zpos_mutable;  // a range property, not an immutable one
  uint64_t zpos_max;  // for an immutable zpos, its value
  bool has_blend_mode;
  bool blend_premultiplied;            // "pixel blend mode" offers "Pre-multiplied"
  uint64_t blend_premultiplied_value;  // that enum entry's value
  bool has_alpha;
  uint64_t alpha_max;  // the "alpha" range's top: opaque
};

// Which plane the frame goes on and what to set on it. `plane` indexes the array given to
// kms_choose_plane, or is -1 when no plane can show the frame.
struct KmsPlaneChoice {
  int32_t plane;
  bool primary_fallback;  // no usable overlay: the primary plane as XRGB8888
  uint32_t format;        // DRM_FORMAT_ARGB8888 or DRM_FORMAT_XRGB8888
  bool set_zpos;
  uint64_t zpos;
  bool set_blend_mode;
  uint64_t blend_mode;
  bool set_alpha;
  uint64_t alpha;
};

// The plane for CRTC index `crtc_index`: an overlay plane that can go on that CRTC, takes
// ARGB8888 and shows nobody else's framebuffer, preferring the one that can stand highest
// (a settable zpos goes to the top of its range; among planes without zpos, later ones
// stack higher, as they do in vkms and most drivers); premultiplied blending and opaque
// plane alpha where those properties exist. Without one, the CRTC's primary plane as
// XRGB8888; without that, plane -1.
KmsPlaneChoice kms_choose_plane(const KmsPlaneInfo* planes, size_t count, uint32_t crtc_index);
