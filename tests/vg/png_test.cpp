// write_png: read back with libpng, colours un-premultiplied, top row first, and errors
// that name the file.
#include <gtest/gtest.h>

#include <png.h>

#include <string>
#include <vector>

#include "display/display.h"
#include "tests/vg/vg_helpers.h"

namespace {

struct Png {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;  // as stored: top row first
};

bool read_png(const std::string& path, Png* out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return false;
  image.format = PNG_FORMAT_RGBA;
  out->width = image.width;
  out->height = image.height;
  out->rgba.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, out->rgba.data(), 0, nullptr) != 0;
}

TEST(WritePng, RoundTripColoursAndOrientation) {
  // A 30 x 20 surface: a translucent grey band in the bottom 4 rows, a red pixel at the
  // top-left corner, the rest transparent.
  ScopedContext ctx(30, 20);
  fill_with(51 / 255.0f, 51 / 255.0f, 51 / 255.0f, 0.9f);
  const VGPath band = float_path({VG_MOVE_TO_ABS, VG_HLINE_TO_ABS, VG_VLINE_TO_ABS, VG_HLINE_TO_ABS},
                           {0, 0, 30, 4, 0});
  vgDrawPath(band, VG_FILL_PATH);
  fill_with(1, 0, 0, 0.5f);
  vgDrawPath(float_path({VG_MOVE_TO_ABS, VG_HLINE_TO_ABS, VG_VLINE_TO_ABS, VG_HLINE_TO_ABS},
                        {0, 19, 1, 20, 0}),
             VG_FILL_PATH);
  ASSERT_EQ(pixel_at(0, 0), 0xE62E2E2Eu);

  const std::string path = std::string(LB_PNG_DIR) + "/vg_png_round_trip.png";
  ASSERT_TRUE(write_png(path.c_str(), vg_surface_pixels(), 30, 20));
  Png png;
  ASSERT_TRUE(read_png(path, &png));
  ASSERT_EQ(png.width, 30u);
  ASSERT_EQ(png.height, 20u);
  auto at = [&](uint32_t x, uint32_t row) { return &png.rgba[(row * 30 + x) * 4]; };
  struct Case {
    const char* name;
    uint32_t x, row;  // PNG row 0 is the top
    uint8_t r, g, b, a;
  };
  const Case cases[] = {
      {"band in the last PNG rows, straight alpha", 5, 19, 51, 51, 51, 230},
      {"band's top row", 29, 16, 51, 51, 51, 230},
      {"above the band", 5, 15, 0, 0, 0, 0},
      {"red pixel in the first PNG row", 0, 0, 255, 0, 0, 128},
      {"beside it", 1, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const uint8_t* p = at(c.x, c.row);
    EXPECT_EQ(p[0], c.r) << c.name;
    EXPECT_EQ(p[1], c.g) << c.name;
    EXPECT_EQ(p[2], c.b) << c.name;
    EXPECT_EQ(p[3], c.a) << c.name;
  }
}

TEST(WritePng, UnpremultiplyInvertsEveryPremultipliedColour) {
  // For every alpha and every straight colour c, premultiplying as the surface does
  // (round(c * a / 255)) and writing gives c back whenever a keeps c distinguishable,
  // i.e. always within 255 / (2a) + 1/2 of it; exact for opaque pixels.
  std::vector<uint32_t> row(256 * 255);
  for (uint32_t a = 1; a <= 255; ++a) {
    for (uint32_t c = 0; c < 256; ++c) {
      const uint32_t p = (c * a + 127) / 255;
      row[(a - 1) * 256 + c] = (a << 24) | (p << 16) | (p << 8) | p;
    }
  }
  const std::string path = std::string(LB_PNG_DIR) + "/vg_png_unpremultiply.png";
  ASSERT_TRUE(write_png(path.c_str(), row.data(), 256, 255));
  Png png;
  ASSERT_TRUE(read_png(path, &png));
  for (uint32_t a = 1; a <= 255; ++a) {
    for (uint32_t c = 0; c < 256; ++c) {
      const uint8_t* px = &png.rgba[((a - 1) * 256 + c) * 4];
      const double tolerance = 255.0 / (2.0 * a) + 0.5;
      ASSERT_LE(std::abs(int{px[0]} - static_cast<int>(c)), tolerance) << "a " << a << " c " << c;
      ASSERT_EQ(px[3], a);
      if (a == 255) {
        ASSERT_EQ(px[0], c);
      }
    }
  }
}

TEST(WritePng, ErrorsNameTheFile) {
  const uint32_t pixel = 0xFFFFFFFFu;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(write_png("no-such-directory/frame.png", &pixel, 1, 1));
  const std::string message = testing::internal::GetCapturedStderr();
  EXPECT_NE(message.find("'no-such-directory/frame.png'"), std::string::npos) << message;
  EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;

  testing::internal::CaptureStderr();
  EXPECT_FALSE(write_png("frame.png", nullptr, 1, 1));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("frame.png"), std::string::npos);
}

}  // namespace
