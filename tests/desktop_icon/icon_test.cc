#include "desktop/icon.h"

#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

namespace tarnwick::desktop {
namespace {

// Decodes PNG bytes with libpng into 8-bit RGBA, independently of the encoder's own buffer.
struct Decoded {
  bool ok = false;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  const uint8_t* At(int c, int r) const { return &rgba[(static_cast<size_t>(r) * width + c) * 4]; }
};

Decoded Decode(const std::string& bytes) {
  Decoded d;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return d;
  img.format = PNG_FORMAT_RGBA;
  d.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr)) return d;
  d.ok = true;
  d.width = static_cast<int>(img.width);
  d.height = static_cast<int>(img.height);
  return d;
}

TEST(ArrowsTest, Points) {
  struct Case {
    double x, y;
    bool inside;
    const char* what;
  };
  const Case cases[] = {
      {4.5, 2, true, "tip of the up arrow"},
      {11.5, 14, true, "tip of the down arrow"},
      {8, 8, false, "between the arrows"},
      {4.5, 1.9, false, "just above the up tip"},
      {11.5, 14.1, false, "just below the down tip"},
      {4.5 + 3.4, 6.99, true, "near the edge of the up head, where it is widest"},
      {4.5 + 3.6, 6.99, false, "outside the up head"},
      {4.5 + 1.1, 10, true, "edge of the up shaft"},
      {4.5 + 1.2, 10, false, "beside the up shaft"},
      {4.5, 14, true, "foot of the up shaft"},
      {4.5, 14.01, false, "below the up shaft"},
      {11.5 - 1.1, 6, true, "edge of the down shaft"},
      {11.5, 2, true, "top of the down shaft"},
      {11.5, 1.99, false, "above the down shaft"},
      {11.5 - 3.1, 9.5, true, "inside the down head"},
      {11.5 - 3.2, 9.5, false, "beside the down head"},
      {4.5, 15, false, "under the up arrow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Arrows(c.x, c.y), c.inside) << c.what << " (" << c.x << ", " << c.y << ")";
  }
}

class TrayIconTest : public ::testing::TestWithParam<bool> {};

TEST_P(TrayIconTest, PixelsOfTheGlyph) {
  const bool white = GetParam();
  auto png = trayIcon(white);
  ASSERT_TRUE(png) << png.error().message();
  ASSERT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const Decoded d = Decode(*png);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.width, 64);
  ASSERT_EQ(d.height, 64);
  const uint8_t colour = white ? 255 : 0;
  int opaque = 0;
  for (int r = 0; r < 64; ++r) {
    for (int c = 0; c < 64; ++c) {
      const uint8_t* p = d.At(c, r);
      ASSERT_EQ(p[0], colour) << c << "," << r;
      ASSERT_EQ(p[1], colour) << c << "," << r;
      ASSERT_EQ(p[2], colour) << c << "," << r;
      // Every alpha is a whole number of sixteenths: count × 255 ÷ 16, rounded down.
      int count = 0;
      for (int k = 0; k < 4; ++k) {
        for (int l = 0; l < 4; ++l) {
          count += Arrows((c + (l + 0.5) / 4) / 4, (r + (k + 0.5) / 4) / 4) ? 1 : 0;
        }
      }
      ASSERT_EQ(p[3], count * 255 / 16) << c << "," << r;
      opaque += p[3] == 255;
    }
  }
  EXPECT_EQ(d.At(18, 40)[3], 255) << "inside the up arrow's shaft";
  EXPECT_EQ(d.At(0, 0)[3], 0) << "corner";
  EXPECT_EQ(d.At(32, 32)[3], 0) << "between the arrows";
  EXPECT_EQ(d.At(46, 24)[3], 255) << "inside the down arrow's shaft";
  // The arrows are mirror images of each other: pixel (c, r) of the up arrow (columns 4 to 31)
  // is pixel (c + 28, 63 - r) of the down arrow (columns 32 to 59).
  EXPECT_GT(opaque, 100);
  for (int r = 0; r < 64; ++r) {
    for (int c = 4; c < 32; ++c) {
      ASSERT_EQ(d.At(c, r)[3], d.At(c + 28, 63 - r)[3]) << c << "," << r;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Colours, TrayIconTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "White" : "Black"; });

TEST(TrayIconTest, AlphaSteps) {
  // Edge pixels take intermediate values; each is one of the 17 steps.
  const Image img = TrayImage(false);
  bool partial = false;
  for (size_t i = 3; i < img.rgba.size(); i += 4) {
    const int a = img.rgba[i];
    bool step = false;
    for (int n = 0; n <= 16; ++n) step = step || a == n * 255 / 16;
    ASSERT_TRUE(step) << a;
    partial = partial || (a > 0 && a < 255);
  }
  EXPECT_TRUE(partial);
}

TEST(AppIconTest, BlueRoundedSquareWithWhiteArrows) {
  auto png = AppIcon();
  ASSERT_TRUE(png) << png.error().message();
  const Decoded d = Decode(*png);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.width, 512);
  ASSERT_EQ(d.height, 512);
  // Transparent outside the square and at its rounded corners.
  EXPECT_EQ(d.At(0, 0)[3], 0);
  EXPECT_EQ(d.At(511, 511)[3], 0);
  EXPECT_EQ(d.At(40, 40)[3], 0) << "the corner is rounded";
  // Opaque blue inside, lighter at the top than at the bottom.
  const uint8_t* top = d.At(256, 60);
  const uint8_t* bottom = d.At(256, 460);
  EXPECT_EQ(top[3], 255);
  EXPECT_EQ(bottom[3], 255);
  EXPECT_GT(top[2], top[0]);
  EXPECT_GT(bottom[2], bottom[0]);
  EXPECT_GT(top[0] + top[1] + top[2], bottom[0] + bottom[1] + bottom[2]);
  // The arrows are white: the glyph point (4.5, 10) inside the up arrow's shaft, and (11.5, 6)
  // inside the down arrow's shaft; between them is blue.
  auto glyph_pixel = [&](double gx, double gy) {
    return d.At(int(80 + gx * 22), int(80 + gy * 22));
  };
  for (const uint8_t* p : {glyph_pixel(4.5, 10), glyph_pixel(11.5, 6)}) {
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[1], 255);
    EXPECT_EQ(p[2], 255);
    EXPECT_EQ(p[3], 255);
  }
  const uint8_t* between = glyph_pixel(8, 8);
  EXPECT_LT(between[0], 200);
  EXPECT_EQ(between[3], 255);
}

TEST(EncodePngTest, RefusesMismatchedBuffer) {
  Image bad{4, 4, std::vector<uint8_t>(10)};
  EXPECT_FALSE(EncodePng(bad));
  EXPECT_FALSE(EncodePng(Image{}));
}

// Shrinking averages each block with colours weighted by alpha: a transparent black pixel next
// to an opaque white one gives half-transparent white, not grey.
TEST(Shrink, AveragesBlocksWeightedByAlpha) {
  Image img{2, 2, {255, 255, 255, 255, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0}};
  const Image one = Shrink(img, 1);
  ASSERT_EQ(one.width, 1);
  EXPECT_EQ(one.rgba, (std::vector<uint8_t>{255, 255, 255, 128}));
  EXPECT_EQ(Shrink(img, 2).rgba, img.rgba);
}

// Every size window lists read comes out of the drawn icon: the rounded square's middle stays
// opaque and its corner transparent at every size.
TEST(Shrink, EveryAppIconSize) {
  const Image big = AppImage();
  for (int size : kAppIconSizes) {
    SCOPED_TRACE(size);
    const Image small = Shrink(big, size);
    ASSERT_EQ(small.width, size);
    ASSERT_EQ(small.rgba.size(), static_cast<size_t>(size) * size * 4);
    const size_t middle = (static_cast<size_t>(size / 2) * size + size / 2) * 4;
    EXPECT_EQ(small.rgba[middle + 3], 255);
    EXPECT_EQ(small.rgba[3], 0);
    EXPECT_TRUE(EncodePng(small));
  }
}

}  // namespace
}  // namespace tarnwick::desktop
