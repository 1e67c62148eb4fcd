// Writes the program's icons as files for installation: the application icon (512 × 512) and
// the white status-bar glyph (64 × 64), the same pixels the running program draws.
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
  for (const auto& out : outs) {
    Error e = out.png ? WriteFileAtomic(JoinPath(dir, out.name), *out.png, 0644) : out.png.error();
    if (e) {
      std::cerr << "make_icons: " << out.name << ": " << e.message() << "\n";
      return 1;
    }
  }
  return 0;
}
