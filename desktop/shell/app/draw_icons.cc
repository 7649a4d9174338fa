// Build step: draws the app's icons from the face.
//   draw_icons <folder> <size>...   the app icon as <folder>/hicolor/<n>x<n>/apps/zelk-desktop.png
//   draw_icons --pages <folder>     the two still images of the pages: eyes.png (64 × 64) and
//                                   zelk-messages.png (256 × 256), kept in desktop/src
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "app_values.h"
#include "gtk/face_drawing.h"

namespace {

namespace fs = std::filesystem;

inline constexpr int kEyesSize = 64;
inline constexpr int kMessagesIconSize = 256;

bool fail(const fs::path& file) {
  std::cerr << "draw_icons: couldn't write " << file.string() << "\n";
  return false;
}

bool drawPages(const fs::path& folder) {
  const fs::path eyes = folder / "eyes.png", messages = folder / "zelk-messages.png";
  if (!zelk::face::writeAppIconPng(kEyesSize, eyes)) return fail(eyes);
  if (!zelk::face::writeMessagesIconPng(kMessagesIconSize, messages)) return fail(messages);
  return true;
}

bool drawTheme(const fs::path& folder, int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    char* end = nullptr;
    const long size = std::strtol(argv[i], &end, 10);
    if (end == argv[i] || *end != '\0' || size < 8 || size > 1024) {
      std::cerr << "draw_icons: bad size " << argv[i] << "\n";
      return false;
    }
    const std::string side = std::to_string(size);
    const fs::path apps = folder / "hicolor" / (side + "x" + side) / "apps";
    std::error_code ec;
    fs::create_directories(apps, ec);
    const fs::path file = apps / (std::string(zelk::app::kDesktopName) + ".png");
    if (ec || !zelk::face::writeAppIconPng(static_cast<int>(size), file)) return fail(file);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--pages") return drawPages(argv[2]) ? 0 : 1;
  if (argc >= 3 && argv[1][0] != '-') return drawTheme(argv[1], argc, argv) ? 0 : 1;
  std::cerr << "usage: draw_icons <folder> <size>...\n       draw_icons --pages <folder>\n";
  return 2;
}
