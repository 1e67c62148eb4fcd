#include "desktop/icon.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace tarnwick::desktop {
namespace {

constexpr int kTraySize = 64;
constexpr int kTrayUnit = 4;     // pixels per glyph unit: 16 units across 64 pixels
constexpr int kSamplesSide = 4;  // 4 × 4 samples per pixel

// One arrow pointing up with its tip at (axis, 2), in the glyph's own coordinates.
bool UpArrow(double axis, double x, double y) {
  const double d = std::abs(x - axis);
  if (y >= 2 && y < 7) return d <= 0.7 * (y - 2);
  if (y >= 7 && y <= 14) return d <= 1.1;
  return false;
}

// How many of the s × s sample points of the pixel (c, r) fall inside `inside`, the pixel being
// `unit` pixels per glyph unit wide.
template <class Inside>
int Coverage(int c, int r, double unit, int s, const Inside& inside) {
  int count = 0;
  for (int k = 0; k < s; ++k) {
    for (int l = 0; l < s; ++l) {
      const double x = (c + (l + 0.5) / s) / unit;
      const double y = (r + (k + 0.5) / s) / unit;
      if (inside(x, y)) ++count;
    }
  }
  return count;
}

void Put(Image& img, int c, int r, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) {
  uint8_t* p = &img.rgba[(static_cast<size_t>(r) * img.width + c) * 4];
  p[0] = red;
  p[1] = green;
  p[2] = blue;
  p[3] = alpha;
}

// Inside the rounded square [lo, hi] × [lo, hi] with corner radius `radius`.
bool InRoundedSquare(double x, double y, double lo, double hi, double radius) {
  if (x < lo || x > hi || y < lo || y > hi) return false;
  const double cx = std::clamp(x, lo + radius, hi - radius);
  const double cy = std::clamp(y, lo + radius, hi - radius);
  const double dx = x - cx;
  const double dy = y - cy;
  return dx * dx + dy * dy <= radius * radius;
}

}  // namespace

bool Arrows(double x, double y) { return UpArrow(4.5, x, y) || UpArrow(11.5, x, 16 - y); }

Image TrayImage(bool white) {
  Image img{kTraySize, kTraySize, std::vector<uint8_t>(kTraySize * kTraySize * 4)};
  const uint8_t colour = white ? 255 : 0;
  constexpr int kSamples = kSamplesSide * kSamplesSide;
  for (int r = 0; r < kTraySize; ++r) {
    for (int c = 0; c < kTraySize; ++c) {
      const int count = Coverage(c, r, kTrayUnit, kSamplesSide, Arrows);
      Put(img, c, r, colour, colour, colour, static_cast<uint8_t>(count * 255 / kSamples));
    }
  }
  return img;
}

Result<std::string> trayIcon(bool white) { return EncodePng(TrayImage(white)); }

Image AppImage() {
  constexpr int kSize = 512;
  constexpr double kMargin = 32;  // transparent border, as icon themes expect
  constexpr double kRadius = 96;  // corner radius of the square
  constexpr double kGlyph = 22;   // pixels per glyph unit: the arrows fill most of the square
  constexpr int kSide = 4;        // 4 × 4 samples per pixel smooth the edges
  // Lighter blue at the top, darker at the bottom.
  constexpr double kTop[3] = {92, 170, 255};
  constexpr double kBottom[3] = {14, 84, 196};
  const double glyph_origin = (kSize - 16 * kGlyph) / 2;

  Image img{kSize, kSize, std::vector<uint8_t>(kSize * kSize * 4)};
  auto square = [&](double x, double y) {
    return InRoundedSquare(x, y, kMargin, kSize - kMargin, kRadius);
  };
  auto arrow = [&](double x, double y) {
    return Arrows((x - glyph_origin) / kGlyph, (y - glyph_origin) / kGlyph);
  };
  constexpr int kSamples = kSide * kSide;
  for (int r = 0; r < kSize; ++r) {
    const double t = std::clamp((r - kMargin) / (kSize - 2 * kMargin), 0.0, 1.0);
    double blue[3];
    for (int i = 0; i < 3; ++i) blue[i] = kTop[i] + (kBottom[i] - kTop[i]) * t;
    for (int c = 0; c < kSize; ++c) {
      const int in_square = Coverage(c, r, 1, kSide, square);
      if (in_square == 0) continue;
      const int in_arrow =
          Coverage(c, r, 1, kSide, [&](double x, double y) { return square(x, y) && arrow(x, y); });
      // Within the square the white of the arrows is mixed over the blue by their coverage.
      const double w = static_cast<double>(in_arrow) / in_square;
      uint8_t rgb[3];
      for (int i = 0; i < 3; ++i)
        rgb[i] = static_cast<uint8_t>(std::lround(blue[i] + (255 - blue[i]) * w));
      Put(img, c, r, rgb[0], rgb[1], rgb[2], static_cast<uint8_t>(in_square * 255 / kSamples));
    }
  }
  return img;
}

Result<std::string> AppIcon() { return EncodePng(AppImage()); }

Image Shrink(const Image& image, int size) {
  const int k = image.width / size;
  Image out{size, size, std::vector<uint8_t>(static_cast<size_t>(size) * size * 4)};
  for (int r = 0; r < size; ++r) {
    for (int c = 0; c < size; ++c) {
      uint64_t sum[3] = {0, 0, 0}, alpha = 0;
      for (int y = r * k; y < (r + 1) * k; ++y) {
        for (int x = c * k; x < (c + 1) * k; ++x) {
          const uint8_t* p = &image.rgba[(static_cast<size_t>(y) * image.width + x) * 4];
          for (int i = 0; i < 3; ++i) sum[i] += uint64_t{p[i]} * p[3];
          alpha += p[3];
        }
      }
      uint8_t* q = &out.rgba[(static_cast<size_t>(r) * size + c) * 4];
      for (int i = 0; i < 3; ++i)
        q[i] = alpha == 0 ? 0 : static_cast<uint8_t>((sum[i] + alpha / 2) / alpha);
      q[3] = static_cast<uint8_t>((alpha + uint64_t(k) * k / 2) / (uint64_t(k) * k));
    }
  }
  return out;
}

Result<std::string> EncodePng(const Image& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return Fail(Error(ErrorKind::kInvalidArgument, "encoding PNG: bad picture size"));
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call measures, the second writes.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr)) {
    Error e(ErrorKind::kIO, std::string("encoding PNG: ") + png.message);
    png_image_free(&png);
    return Fail(e);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
    Error e(ErrorKind::kIO, std::string("encoding PNG: ") + png.message);
    png_image_free(&png);
    return Fail(e);
  }
  out.resize(size);
  return out;
}

}  // namespace tarnwick::desktop
