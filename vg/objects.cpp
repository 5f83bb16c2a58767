// The handle table shared by paths and paints. A handle is (generation << 16) | (slot + 1):
// never 0, and a destroyed slot comes back only with a new generation, so a stale handle
// (a glyph path kept after its surface closed) is refused instead of naming a new object.
#include <deque>
#include <utility>

#include "vg/internal.h"

namespace vgi {
namespace {

constexpr uint32_t kMaxSlots = 0xFFFF;

// The table outlives contexts on purpose: generations must keep counting across a close
// and reopen, or the glyph handles of the previous surface would name the new paths.
std::vector<Object>& table() {
  static std::vector<Object> objects;
  return objects;
}
// Freed slots are reused oldest first, so a slot comes back as late as possible.
std::deque<uint32_t>& free_slots() {
  static std::deque<uint32_t> slots;
  return slots;
}

uint32_t slot_of(VGHandle handle) { return (handle & 0xFFFFu) - 1u; }

}  // namespace

Object* lookup(VGHandle handle, Kind kind) {
  if (handle == VG_INVALID_HANDLE || current() == nullptr) return nullptr;
  const uint32_t slot = slot_of(handle);
  std::vector<Object>& objects = table();
  if (slot >= objects.size()) return nullptr;
  Object& object = objects[slot];
  if (object.kind != kind || object.generation != (handle >> 16)) return nullptr;
  return &object;
}

VGHandle create_object(Kind kind) {
  std::vector<Object>& objects = table();
  uint32_t slot = 0;
  if (!free_slots().empty()) {
    slot = free_slots().front();
    free_slots().pop_front();
  } else {
    if (objects.size() >= kMaxSlots) return VG_INVALID_HANDLE;
    slot = static_cast<uint32_t>(objects.size());
    objects.push_back(Object{});
    objects.back().kind = Kind::kFree;
    objects.back().generation = 0;
  }
  Object& object = objects[slot];
  object.kind = kind;
  return (static_cast<VGHandle>(object.generation) << 16) | (slot + 1u);
}

void destroy_object(VGHandle handle) {
  const uint32_t slot = slot_of(handle);
  Object& object = table()[slot];
  object.kind = Kind::kFree;
  object.generation = static_cast<uint16_t>(object.generation + 1u);
  // Give the memory back: a destroyed glyph path must not keep its buffers alive.
  std::vector<Seg>().swap(object.path.segments);
  std::vector<VGfloat>().swap(object.path.coords);
  free_slots().push_back(slot);
}

int32_t live_count(Kind kind) {
  int32_t count = 0;
  for (const Object& object : table()) count += object.kind == kind ? 1 : 0;
  return count;
}

void destroy_all_objects() {
  std::vector<Object>& objects = table();
  for (uint32_t slot = 0; slot < objects.size(); ++slot) {
    if (objects[slot].kind == Kind::kFree) continue;
    destroy_object((static_cast<VGHandle>(objects[slot].generation) << 16) | (slot + 1u));
  }
}

}  // namespace vgi
