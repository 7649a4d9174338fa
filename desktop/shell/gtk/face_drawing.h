// The product's face as the app draws it outside its pages: the three tray images (the face's
// outline with bar or X eyes, and the badge), the app icon (the face's dark display with light
// eyes), the still face the pages show until the live one takes over, and the icon of the
// Messages helper. One geometry serves them all, laid out in the tray image's 36-unit square and
// scaled to the size asked for. Every part of a tray image is a fill (no strokes and no erasing),
// so that its SVG form recolours as a symbolic icon does. Cairo only; any thread.
#pragma once

#include <filesystem>

typedef struct _cairo cairo_t;

namespace zelk::face {

struct Colour {
  double red = 0, green = 0, blue = 0, alpha = 1;
};
inline constexpr Colour kBlack{0, 0, 0, 1};
inline constexpr Colour kWhite{1, 1, 1, 1};

// The side of the square the tray images are drawn in.
inline constexpr int kTraySize = 36;

// Draws the tray image of that index (TrayImage) in `ink` into a kTraySize square user space.
void drawTrayImage(cairo_t* cr, int image, Colour ink);
// Draws the app icon into a size × size user space.
void drawAppIcon(cairo_t* cr, double size);
// Draws the Messages helper's icon, the face in a speech bubble, into a size × size user space.
void drawMessagesIcon(cairo_t* cr, double size);

// Each writes one file and answers false when it could not be written.
bool writeTrayPng(int image, Colour ink, const std::filesystem::path& file);
// The symbolic form: black fills on nothing, which a theme recolours.
bool writeTraySvg(int image, const std::filesystem::path& file);
bool writeAppIconPng(int size, const std::filesystem::path& file);
bool writeMessagesIconPng(int size, const std::filesystem::path& file);

}  // namespace zelk::face
