// The program's pictures: the status-bar glyph and the application icon, drawn here rather than
// shipped as files, so that the installed icons and the ones the running program shows are the
// same pixels. No GTK in this file: the pictures are plain RGBA buffers encoded with libpng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarnwick::desktop {

// An 8-bit RGBA picture, not premultiplied, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

// The status-bar glyph: two vertical arrows (up on the left, down on the right) on a 16 × 16
// grid, x to the right and y downward. True when (x, y) lies inside either arrow.
bool Arrows(double x, double y);

// The glyph as a 64 × 64 picture: 16 samples per pixel, alpha = inside samples × 255 ÷ 16,
// colour white or black.
Image TrayImage(bool white);

// TrayImage encoded as PNG.
Result<std::string> trayIcon(bool white);  // NOLINT(readability-identifier-naming)

// The application icon, 512 × 512: a blue rounded square, lighter at the top, with the glyph's
// arrows in white; transparent around the square.
Image AppImage();
Result<std::string> AppIcon();

// The sizes window lists, panels and icon themes read (16 to 256), for the window and the
// installed hicolor icons; 512 is the drawn size.
inline constexpr int kAppIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// `image` (square, its side a multiple of `size`) shrunk to `size` × `size`: each pixel the
// average of the block it covers, colours weighted by their alpha so that transparent pixels
// leave no dark fringe.
Image Shrink(const Image& image, int size);

// PNG bytes of `image`, libpng's default settings.
Result<std::string> EncodePng(const Image& image);

}  // namespace tarnwick::desktop
