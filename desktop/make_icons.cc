// Writes the program's icons as files for installation: the application icon (512 × 512 and the
// smaller hicolor sizes) and the white status-bar glyph (64 × 64), the same pixels the running
// program draws.
#include <unistd.h>

#include <iostream>
#include <string>

#include "base/fs.h"
#include "desktop/icon.h"

int main(int argc, char** argv) {
  using namespace tarnwick;
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " OUTPUT-FOLDER\n";
    return 2;
  }
  const std::string dir = argv[1];
  struct Out {
    const char* name;
    Result<std::string> png;
  };
  const Out outs[] = {
      {"tarnwick.png", desktop::AppIcon()},
      {"tarnwick-panel.png", desktop::trayIcon(true)},
  };
  auto write = [&](const std::string& name, const Result<std::string>& png) {
    Error e = png ? WriteFileAtomic(JoinPath(dir, name), *png, 0644) : png.error();
    if (e) std::cerr << "make_icons: " << name << ": " << e.message() << "\n";
    return !e;
  };
  for (const auto& out : outs) {
    if (!write(out.name, out.png)) return 1;
  }
  // The hicolor sizes, "tarnwick-<size>.png".
  const desktop::Image big = desktop::AppImage();
  for (int size : desktop::kAppIconSizes) {
    if (!write("tarnwick-" + std::to_string(size) + ".png",
               desktop::EncodePng(desktop::Shrink(big, size)))) {
      return 1;
    }
  }
  return 0;
}
