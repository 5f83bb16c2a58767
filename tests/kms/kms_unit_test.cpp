// The KMS output's decisions without a device: which plane the frame goes on (and what is
// set on it), which rectangles each of the two buffers must receive, and which kernel
// uevents announce a display.
#include <drm_fourcc.h>
#include <gtest/gtest.h>
#include <xf86drmMode.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "display/kms.h"
#include "display/output_support.h"
#include "display/uevent.h"

namespace {

// Base builder under the other plane helpers. The empty braces give the fields it does not set
// (busy, zpos, blend mode, alpha) a defined starting value, so a case states just what it is
// about.
KmsPlaneInfo plane(uint32_t type, uint32_t crtcs, bool argb, bool xrgb) {
  KmsPlaneInfo p{};
  p.type = type;
  p.possible_crtcs = crtcs;
  p.argb8888 = argb;
  p.xrgb8888 = xrgb;
  return p;
}

// crtcs is a bit mask: bit i stands for the CRTC with index i, so the default 1 means CRTC 0 and 2
// means CRTC 1.
KmsPlaneInfo primary(uint32_t crtcs = 1) {
  return plane(DRM_PLANE_TYPE_PRIMARY, crtcs, false, true);
}
KmsPlaneInfo overlay(uint32_t crtcs = 1) {
  return plane(DRM_PLANE_TYPE_OVERLAY, crtcs, true, true);
}
// Offers ARGB8888 on CRTC 0 just as an overlay does, so its type alone must keep it from being
// chosen. Were it taken for an overlay, the vkms row below would yield 4 instead of 3.
KmsPlaneInfo cursor() { return plane(DRM_PLANE_TYPE_CURSOR, 1, true, false); }

// Works on a copy, so the caller's plane is unchanged. For a fixed zpos, top is the single value
// the plane has, still carried in zpos_max.
KmsPlaneInfo with_zpos(KmsPlaneInfo p, bool mutable_range, uint64_t top) {
  p.has_zpos = true;
  p.zpos_mutable = mutable_range;
  p.zpos_max = top;
  return p;
}

// A plane as vc4 and other drivers describe theirs: settable zpos, blend mode, alpha.
KmsPlaneInfo full_overlay(uint64_t zpos_top) {
  KmsPlaneInfo p = with_zpos(overlay(), true, zpos_top);
  p.has_blend_mode = true;
  p.blend_premultiplied = true;
  p.blend_premultiplied_value = 0;  // DRM_MODE_BLEND_PREMULTI: a value of 0 must still be set
  p.has_alpha = true;
  p.alpha_max = 0xffff;
  return p;
}

TEST(KmsPlaneChoice, PicksTheHighestUsableOverlayElseThePrimary) {
  KmsPlaneInfo busy = overlay();
  busy.busy = true;
  // The blend mode property stays present here and just the premultiplied entry is missing, which
  // separates "has the property" from "can be set to what we need". The zpos of 9 is expected back
  // in the property rows.
  KmsPlaneInfo straight_only = full_overlay(9);
  straight_only.blend_premultiplied = false;
  KmsPlaneInfo xrgb_primary_other_crtc = primary(2);
  KmsPlaneInfo argb_only_primary = plane(DRM_PLANE_TYPE_PRIMARY, 1, true, false);

  struct Case {
    const char* what;
    std::vector<KmsPlaneInfo> planes;
    uint32_t crtc_index;
    // Index into planes, or -1 when no plane can take the frame.
    int32_t plane;
    bool fallback;
    uint32_t format;
  };
  // Worked example, the row with overlays to pass over: for CRTC 0, mask 2 lacks bit 0, the next
  // has no ARGB8888, the next is busy, and mask 3 has bit 0, so index 4 is chosen. In the last
  // row, index 40 lies beyond a 32-bit mask, where a plain 32-bit shift by 40 would be undefined.
  const Case cases[] = {
      {"vkms: no zpos, the last overlay stacks highest",
       {primary(), overlay(), overlay(), overlay(), cursor()},
       0,
       3,
       false,
       DRM_FORMAT_ARGB8888},
      {"the highest settable zpos range wins",
       {primary(), full_overlay(5), full_overlay(9), full_overlay(7)},
       0,
       2,
       false,
       DRM_FORMAT_ARGB8888},
      {"a plane with zpos outranks later ones without",
       {primary(), full_overlay(3), overlay()},
       0,
       1,
       false,
       DRM_FORMAT_ARGB8888},
      {"fixed zpos: the highest fixed value",
       {primary(), with_zpos(overlay(), false, 4), with_zpos(overlay(), false, 2)},
       0,
       1,
       false,
       DRM_FORMAT_ARGB8888},
      {"overlays for another CRTC, without ARGB8888, or showing another client's frame pass",
       {primary(), overlay(2), plane(DRM_PLANE_TYPE_OVERLAY, 1, false, true), busy, overlay(3)},
       0,
       4,
       false,
       DRM_FORMAT_ARGB8888},
      {"the CRTC index selects the mask bit",
       {primary(1), primary(2), overlay(1), overlay(2)},
       1,
       3,
       false,
       DRM_FORMAT_ARGB8888},
      {"no overlay: the primary as XRGB8888",
       {cursor(), primary()},
       0,
       1,
       true,
       DRM_FORMAT_XRGB8888},
      {"only a busy overlay: the primary", {primary(), busy}, 0, 0, true, DRM_FORMAT_XRGB8888},
      {"the primary of another CRTC is no fallback",
       {xrgb_primary_other_crtc, cursor()},
       0,
       -1,
       false,
       0},
      {"a primary without XRGB8888 is no fallback", {argb_only_primary}, 0, -1, false, 0},
      {"no planes", {}, 0, -1, false, 0},
      {"a CRTC index past the mask", {primary(), overlay()}, 40, -1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // For the row without planes data() may be null, so a count of 0 has to be enough to keep the
    // list from being read.
    const KmsPlaneChoice choice = kms_choose_plane(c.planes.data(), c.planes.size(), c.crtc_index);
    EXPECT_EQ(choice.plane, c.plane);
    // With no plane chosen there is nothing more to compare; the false and 0 in those rows are
    // filler.
    if (c.plane < 0) continue;
    EXPECT_EQ(choice.primary_fallback, c.fallback);
    EXPECT_EQ(choice.format, c.format);
  }

  // What is set on the chosen plane.
  struct Props {
    const char* what;
    KmsPlaneInfo overlay;
    bool zpos, blend, alpha;
    // Compared only where the matching flag is true; elsewhere the 0 is filler.
    uint64_t zpos_value, blend_value, alpha_value;
  };
  // The usual value of 0 would also match a result nobody filled in. A 2 shows that the value
  // comes from the plane's own description.
  KmsPlaneInfo blend_two = full_overlay(2);
  blend_two.blend_premultiplied_value = 2;
  const Props props[] = {
      {"all three properties", full_overlay(255), true, true, true, 255, 0, 0xffff},
      {"the blend enum's own value", blend_two, true, true, true, 2, 2, 0xffff},
      {"no premultiplied entry: the blend mode is left alone", straight_only, true, false, true, 9,
       0, 0xffff},
      {"fixed zpos is not set", with_zpos(overlay(), false, 4), false, false, false, 0, 0, 0},
      {"no properties", overlay(), false, false, false, 0, 0, 0},
  };
  for (const Props& p : props) {
    SCOPED_TRACE(p.what);
    // The primary takes index 0, so the overlay under test must be chosen as index 1 before its
    // properties mean anything.
    const KmsPlaneInfo planes[] = {primary(), p.overlay};
    const KmsPlaneChoice choice = kms_choose_plane(planes, 2, 0);
    ASSERT_EQ(choice.plane, 1);
    EXPECT_EQ(choice.set_zpos, p.zpos);
    EXPECT_EQ(choice.set_blend_mode, p.blend);
    EXPECT_EQ(choice.set_alpha, p.alpha);
    if (p.zpos) {
      EXPECT_EQ(choice.zpos, p.zpos_value);
    }
    if (p.blend) {
      EXPECT_EQ(choice.blend_mode, p.blend_value);
    }
    if (p.alpha) {
      EXPECT_EQ(choice.alpha, p.alpha_value);
    }
  }
}

bool same(const DisplayRect& a, const DisplayRect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

TEST(DisplayDamage, ClipsMergesAndFallsBackToTheWholeSurface) {
  constexpr int32_t w = 100, h = 50;
  struct Case {
    const char* what;
    std::vector<DisplayRect> damage;  // empty: a null list
    std::vector<DisplayRect> before;
    std::vector<DisplayRect> after;
  };
  // Ten columns apart, so none contains another and the nearest neighbour is unambiguous: a ninth
  // at x 80 joins the one at x 70, and columns 70 to 80 make a width of 11.
  const std::vector<DisplayRect> eight = {{0, 0, 1, 1},  {10, 0, 1, 1}, {20, 0, 1, 1},
                                          {30, 0, 1, 1}, {40, 0, 1, 1}, {50, 0, 1, 1},
                                          {60, 0, 1, 1}, {70, 0, 1, 1}};
  // Right and bottom edges are exclusive: x 100 is already outside, and y -9 with height 9 ends at
  // row 0 and covers nothing. A rectangle from -5 with width 10 ends at 5, leaving width 5. For
  // the huge one, 2 + INT32_MAX does not fit in int32_t, yet the result must be 100 - 2 = 98 by 50
  // - 2 = 48.
  const Case cases[] = {
      {"null damage is the whole surface", {}, {{1, 1, 2, 2}}, {{0, 0, w, h}}},
      {"clipped to the surface",
       {{-5, -5, 10, 10}, {95, 45, 10, 10}},
       {},
       {{0, 0, 5, 5}, {95, 45, 5, 5}}},
      {"outside or empty: nothing", {{100, 0, 5, 5}, {0, -9, 5, 9}, {3, 3, 0, 4}}, {}, {}},
      {"a rectangle near INT32_MAX does not overflow",
       {{2, 2, INT32_MAX, INT32_MAX}},
       {},
       {{2, 2, 98, 48}}},
      {"added to what the buffer already missed",
       {{50, 10, 5, 5}},
       {{0, 0, 10, 10}},
       {{0, 0, 10, 10}, {50, 10, 5, 5}}},
      {"inside a listed one: dropped", {{2, 2, 3, 3}}, {{0, 0, 10, 10}}, {{0, 0, 10, 10}}},
      {"covering listed ones: they go",
       {{0, 0, 20, 20}},
       {{0, 0, 10, 10}, {5, 5, 2, 2}, {40, 0, 1, 1}},
       {{40, 0, 1, 1}, {0, 0, 20, 20}}},
      {"a ninth merges with its nearest neighbour",
       {{80, 0, 1, 1}},
       eight,
       {{0, 0, 1, 1},
        {10, 0, 1, 1},
        {20, 0, 1, 1},
        {30, 0, 1, 1},
        {40, 0, 1, 1},
        {50, 0, 1, 1},
        {60, 0, 1, 1},
        {70, 0, 11, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DisplayDamage missed{};
    // Written straight into the list without a bounds check, so a row's before must fit in rects.
    for (const DisplayRect& r : c.before) missed.rects[missed.count++] = r;
    display_damage_add(&missed, c.damage.empty() ? nullptr : c.damage.data(),
                   static_cast<int32_t>(c.damage.size()), w, h);
    // Stops here on a mismatch, since the loop below indexes the list by the expected size. Order
    // counts too: survivors keep their places and a new rectangle goes to the end.
    ASSERT_EQ(missed.count, static_cast<int32_t>(c.after.size()));
    for (size_t i = 0; i < c.after.size(); ++i) EXPECT_TRUE(same(missed.rects[i], c.after[i])) << i;
  }
  const DisplayRect one{1, 1, 1, 1};
  // The pointer is valid here but the count is not, and the answer is the whole surface; a count
  // of 0 does not mean "nothing changed". Just one rectangle lies behind the pointer, so the count
  // must be judged before the list is read.
  for (int32_t bad_count : {0, -1, kDisplayMaxDamage + 1}) {
    DisplayDamage missed{};
    display_damage_add(&missed, &one, bad_count, w, h);
    ASSERT_EQ(missed.count, 1);
    EXPECT_TRUE(same(missed.rects[0], DisplayRect{0, 0, w, h})) << bad_count;
  }
}

// The output's protocol with two buffers: every present's damage goes to both buffers'
// lists; the buffer about to be shown receives its list from the surface and forgets it.
// Whatever the damage, the buffer shown must then equal the frame presented.
TEST(DisplayDamage, EachBufferCatchesUpWithTheFrame) {
  constexpr int32_t w = 40, h = 30;
  std::vector<uint32_t> surface(w * h, 0);
  std::vector<uint32_t> buffers[2] = {std::vector<uint32_t>(w * h, 0),
                                      std::vector<uint32_t>(w * h, 0)};
  DisplayDamage missed[2] = {};
  // A fixed seed makes a failing frame repeatable.
  uint32_t seed = 12345;
  auto next = [&](uint32_t mod) {
    seed = seed * 1103515245u + 12345u;
    // Takes the bits from 16 up, because the low bits of such a generator repeat after very short
    // cycles. The result runs from 0 to mod - 1.
    return static_cast<int32_t>((seed >> 16) % mod);
  };
  int shown = 0;
  for (int frame = 1; frame <= 400; ++frame) {
    DisplayRect damage[kDisplayMaxDamage];
    // The first frame covers everything; later ones have 1 to kDisplayMaxDamage rectangles, never
    // 0, which would count as the whole surface.
    const int32_t count = frame == 1 ? 1 : 1 + next(kDisplayMaxDamage);
    for (int32_t i = 0; i < count; ++i) {
      // Origins lie inside the surface but the far edges may not: x 39 with width 12 ends at 51,
      // past w = 40. The list is passed on unclipped, while the painting loops stop at the edge.
      // Pixels hold the frame number, so one that was not copied keeps an older number and shows
      // up in the comparison.
      damage[i] = frame == 1 ? DisplayRect{0, 0, w, h}
                             : DisplayRect{next(w), next(h), 1 + next(12), 1 + next(12)};
      const DisplayRect& d = damage[i];
      for (int32_t y = d.y; y < d.y + d.height && y < h; ++y) {
        for (int32_t x = d.x; x < d.x + d.width && x < w; ++x)
          surface[y * w + x] = static_cast<uint32_t>(frame);
      }
    }
    // Must reach both lists before the copy. Frame 1 fills buffer 1, while buffer 0 still owes
    // that damage and receives it in frame 2 together with frame 2's own.
    for (DisplayDamage& m : missed) display_damage_add(&m, damage, count, w, h);
    const int b = 1 - shown;
    for (int32_t i = 0; i < missed[b].count; ++i) {
      const DisplayRect& r = missed[b].rects[i];
      // Checked before copying because the vectors below are indexed without bounds checks.
      ASSERT_GE(r.x, 0);
      ASSERT_GE(r.y, 0);
      ASSERT_LE(r.x + r.width, w);
      ASSERT_LE(r.y + r.height, h);
      for (int32_t y = r.y; y < r.y + r.height; ++y) {
        // Copies from the current surface, so older damage brings the newest pixels and a merged
        // rectangle larger than the real damage does no harm.
        for (int32_t x = r.x; x < r.x + r.width; ++x) buffers[b][y * w + x] = surface[y * w + x];
      }
    }
    // Clears this buffer's list alone, and after the copy; the other buffer has not caught up yet.
    missed[b].count = 0;
    shown = b;
    ASSERT_EQ(buffers[b], surface) << "frame " << frame;
  }
}

// Messages as the kernel sends them: "ACTION@DEVPATH", then NUL-terminated fields.
std::string message(std::initializer_list<const char*> fields, bool terminated = true) {
  std::string m;
  // Adding '\0' as a character stores a real NUL after the field, which appending a C string would
  // not do.
  for (const char* f : fields) m += std::string(f) + '\0';
  // Removes just the final NUL, so the last field alone is unterminated. The row using this
  // differs from the accepted "add" row by that one byte.
  if (!terminated && !m.empty()) m.pop_back();
  return m;
}

TEST(Uevent, OnlyADrmCardAddedOrAHotplugChangeCounts) {
  const char* change = "change@/devices/platform/vkms/drm/card0";
  const char* add = "add@/devices/platform/vkms/drm/card0";
  struct Case {
    // A std::string, because its length covers the NULs between fields; a C string would end after
    // the header.
    std::string message;
    bool counts;
  };
  const Case cases[] = {
      {message({change, "ACTION=change", "DEVPATH=/devices/platform/vkms/drm/card0",
                "SUBSYSTEM=drm", "HOTPLUG=1", "DEVNAME=dri/card0"}),
       true},
      {message({add, "ACTION=add", "SUBSYSTEM=drm"}), true},
      // A change that is not a hot-plug, a card going, another subsystem.
      {message({change, "ACTION=change", "SUBSYSTEM=drm"}), false},
      {message({change, "ACTION=change", "SUBSYSTEM=drm", "HOTPLUG=0"}), false},
      {message({"remove@/devices/platform/vkms/drm/card0", "ACTION=remove", "SUBSYSTEM=drm"}),
       false},
      {message({"add@/devices/virtual/input/input5", "ACTION=add", "SUBSYSTEM=input"}), false},
      // A key matches whole: SUBSYSTEM=drmx is not drm, XHOTPLUG=1 is not HOTPLUG.
      {message({add, "ACTION=add", "SUBSYSTEM=drmx"}), false},
      {message({change, "ACTION=change", "SUBSYSTEM=drm", "XHOTPLUG=1"}), false},
      // udev's re-broadcast has its own header; no header at all; an unterminated field
      // (maybe cut short); nothing.
      {message({"libudev", "ACTION=add", "SUBSYSTEM=drm"}), false},
      {message({"ACTION=add", "SUBSYSTEM=drm"}), false},
      {message({add, "ACTION=add", "SUBSYSTEM=drm"}, false), false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::string shown = c.message;
    // Changes a copy for the failure text, so the fields stay readable; the call below gets the
    // original bytes and their full size.
    for (char& ch : shown) ch = ch == '\0' ? '|' : ch;
    EXPECT_EQ(uevent_is_drm_hotplug(c.message.data(), c.message.size()), c.counts) << shown;
  }
}

}  // namespace
