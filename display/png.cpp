// PNG of a frame: the premultiplied surface words become straight RGBA bytes, top row
// first (the surface is already stored top row first), written with libpng.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <png.h>

#include "display/display.h"

namespace {

// Straight alpha from premultiplied: c = (c * 255 + a / 2) / a, which is the exact
// inverse for every colour our blending can produce. Alpha 0 leaves 0, 0, 0, 0.
void unpremultiply(const uint32_t* argb, int64_t count, uint8_t* rgba) {
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t p = argb[i];
    const uint32_t a = p >> 24;
    uint8_t* out = rgba + 4 * i;
    // Fully transparent pixels have no colour to recover, and dividing by `a` below needs it to be
    // nonzero.
    if (a == 0) {
      out[0] = out[1] = out[2] = out[3] = 0;
      continue;
    }
    const uint32_t channel[3] = {(p >> 16) & 0xFFu, (p >> 8) & 0xFFu, p & 0xFFu};
    for (int k = 0; k < 3; ++k) {
      // Adding a / 2 rounds to nearest: alpha 128 with channel 64 gives (16320 + 64) / 128 = 128.
      const uint32_t c = (channel[k] * 255u + a / 2u) / a;
      // A channel larger than its alpha is not valid premultiplied data and would overflow the
      // byte: alpha 100 with channel 120 gives 306, stored as 255 instead of wrapping to 50.
      out[k] = static_cast<uint8_t>(c > 255u ? 255u : c);
    }
    out[3] = static_cast<uint8_t>(a);
  }
}

}  // namespace

bool write_png(const char* path, const uint32_t* argb_premultiplied, int32_t width, int32_t height) {
  char reason[512];
  if (write_png_saying(path, argb_premultiplied, width, height, reason, sizeof reason)) return true;
  std::fprintf(stderr, "%s\n", reason);
  return false;
}

bool write_png_saying(const char* path, const uint32_t* argb_premultiplied, int32_t width,
                      int32_t height, char* reason, size_t reason_size) {
  if (path == nullptr || argb_premultiplied == nullptr || width < 1 || height < 1) {
    std::snprintf(reason, reason_size, "cannot write PNG '%s': no frame to write", path ? path : "(null)");
    return false;
  }
  const int64_t count = int64_t{width} * height;
  auto* rgba = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(count) * 4));
  if (rgba == nullptr) {
    std::snprintf(reason, reason_size, "cannot write PNG '%s': %s", path, std::strerror(ENOMEM));
    return false;
  }
  unpremultiply(argb_premultiplied, count, rgba);

  // Opening with "wb" truncates an existing file, so it comes after the argument checks and the
  // allocation: if those fail, the old file is left as it was.
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    const int error = errno;
    std::snprintf(reason, reason_size, "cannot open '%s': %s", path, std::strerror(error));
    std::free(rgba);
    return false;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  // Cleared so that a libpng failure that sets no errno is reported as "write failed", not with a
  // stale error from an earlier call.
  errno = 0;
  const int written = png_image_write_to_stdio(&image, file, 0, rgba, 0, nullptr);
  const int write_errno = errno;
  // stdio may still hold buffered bytes after libpng returns, so an error such as a full disk can
  // first show up here or in fclose. Each stage's errno is saved before the next call can change
  // it.
  const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
  const int flush_errno = errno;
  const bool closed = std::fclose(file) == 0;
  const int close_errno = errno;
  std::free(rgba);
  if (written == 0 || !flushed || !closed) {
    // The earliest stage that failed supplies the error, since later failures may only follow from
    // it.
    const int error = written == 0 ? write_errno : (!flushed ? flush_errno : close_errno);
    std::snprintf(reason, reason_size, "cannot write '%s': %s%s%s", path,
                 error != 0 ? std::strerror(error) : "write failed",
                 written == 0 ? ", libpng: " : "", written == 0 ? image.message : "");
    png_image_free(&image);
    return false;
  }
  return true;
}
