#include "gtk/face_drawing.h"

#include <cairo-svg.h>
#include <cairo.h>

#include <cmath>
#include <memory>

#include "tray.h"

namespace zelk::face {
namespace {

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// The colours of the face's display and eyes in the pages' mono look.
constexpr Colour kDisplay{0x12 / 255.0, 0x12 / 255.0, 0x12 / 255.0, 1};
constexpr Colour kRim{0x5a / 255.0, 0x5a / 255.0, 0x5a / 255.0, 1};
constexpr Colour kEyeTop{1, 1, 1, 1};
constexpr Colour kEyeBottom{0xd8 / 255.0, 0xd8 / 255.0, 0xd8 / 255.0, 1};

void use(cairo_t* cr, Colour c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

// Clockwise on screen, as cairo_rectangle and cairo_arc run.
void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// The other way round: inside a clockwise shape it cuts a hole under the nonzero rule.
void roundedRectHole(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc_negative(cr, x + r, y + r, r, 3 * M_PI / 2, M_PI);
  cairo_arc_negative(cr, x + r, y + h - r, r, M_PI, M_PI / 2);
  cairo_arc_negative(cr, x + w - r, y + h - r, r, M_PI / 2, 0);
  cairo_arc_negative(cr, x + w - r, y + r, r, 0, -M_PI / 2);
  cairo_close_path(cr);
}

// The face's outer edge: x 3–33, y 6–30 in tray units.
void faceShape(cairo_t* cr) { roundedRect(cr, 3, 6, 30, 24, 7.5); }

// The outline 3 units wide.
void outline(cairo_t* cr) {
  faceShape(cr);
  roundedRectHole(cr, 6, 9, 24, 18, 4.5);
}

// Two upright bars, the left one longer and higher.
void barEyes(cairo_t* cr) {
  roundedRect(cr, 10, 11, 5, 12, 2.5);
  roundedRect(cr, 20, 16, 5, 8, 2.5);
}

// A bar with round ends from a to b, `r` its half width.
void capsule(cairo_t* cr, double ax, double ay, double bx, double by, double r) {
  const double angle = std::atan2(by - ay, bx - ax);
  cairo_new_sub_path(cr);
  cairo_arc(cr, bx, by, r, angle - M_PI / 2, angle + M_PI / 2);
  cairo_arc(cr, ax, ay, r, angle + M_PI / 2, angle + 3 * M_PI / 2);
  cairo_close_path(cr);
}

void crossEye(cairo_t* cr, double cx, double cy) {
  capsule(cr, cx - 2.5, cy - 2.5, cx + 2.5, cy + 2.5, 1);
  capsule(cr, cx + 2.5, cy - 2.5, cx - 2.5, cy + 2.5, 1);
}

constexpr double kBadgeX = 29.5, kBadgeY = 6.5;

// The light eyes of the app icon, brighter at the top like the live face's.
void lightEyes(cairo_t* cr) {
  barEyes(cr);
  cairo_pattern_t* shade = cairo_pattern_create_linear(0, 11, 0, 24);
  cairo_pattern_add_color_stop_rgba(shade, 0, kEyeTop.red, kEyeTop.green, kEyeTop.blue, kEyeTop.alpha);
  cairo_pattern_add_color_stop_rgba(shade, 1, kEyeBottom.red, kEyeBottom.green, kEyeBottom.blue, kEyeBottom.alpha);
  cairo_set_source(cr, shade);
  cairo_fill(cr);
  cairo_pattern_destroy(shade);
}

// A speech bubble around the face, its tail at the lower left: one contour, so that its rim has no
// seam where the tail meets the body.
void bubbleShape(cairo_t* cr) {
  const double x = 3, y = 4, w = 30, h = 23, r = 7;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_line_to(cr, 17, y + h);
  cairo_line_to(cr, 6.5, 33.5);
  cairo_line_to(cr, 9.5, y + h - 0.2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2 + 0.45, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

bool written(const Surface& surface, const std::filesystem::path& file) {
  cairo_surface_flush(surface.get());
  return cairo_surface_status(surface.get()) == CAIRO_STATUS_SUCCESS &&
         cairo_surface_write_to_png(surface.get(), file.c_str()) == CAIRO_STATUS_SUCCESS;
}

template <typename Draw>
bool writePng(int size, const std::filesystem::path& file, Draw draw) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size), cairo_surface_destroy);
  {
    Context cr(cairo_create(surface.get()), cairo_destroy);
    draw(cr.get());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return false;
  }
  return written(surface, file);
}

}  // namespace

void drawTrayImage(cairo_t* cr, int image, Colour ink) {
  cairo_save(cr);
  use(cr, ink);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  if (image == kTrayNotSetUp) {
    // The outline is cut away around the badge: everything but a circle a little wider than it.
    cairo_rectangle(cr, 0, 0, kTraySize, kTraySize);
    cairo_new_sub_path(cr);
    cairo_arc_negative(cr, kBadgeX, kBadgeY, 6.5, 0, -2 * M_PI);
    cairo_close_path(cr);
    cairo_clip(cr);
  }
  outline(cr);
  cairo_fill(cr);
  cairo_reset_clip(cr);
  if (image == kTrayHostDown) {
    crossEye(cr, 12.5, 17.5);
    crossEye(cr, 22.5, 19.5);
  } else {
    barEyes(cr);
  }
  cairo_fill(cr);
  if (image == kTrayNotSetUp) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, kBadgeX, kBadgeY, 4.5, 0, 2 * M_PI);
    cairo_close_path(cr);
    cairo_fill(cr);
  }
  cairo_restore(cr);
}

void drawAppIcon(cairo_t* cr, double size) {
  cairo_save(cr);
  cairo_scale(cr, size / kTraySize, size / kTraySize);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  // A light rim keeps the dark display apart from a dark background.
  use(cr, kRim);
  faceShape(cr);
  cairo_fill(cr);
  use(cr, kDisplay);
  roundedRect(cr, 3.8, 6.8, 28.4, 22.4, 6.7);
  cairo_fill(cr);
  lightEyes(cr);
  cairo_restore(cr);
}

void drawMessagesIcon(cairo_t* cr, double size) {
  cairo_save(cr);
  cairo_scale(cr, size / kTraySize, size / kTraySize);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  bubbleShape(cr);
  use(cr, kDisplay);
  cairo_fill_preserve(cr);
  use(cr, kRim);
  cairo_set_line_width(cr, 0.8);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
  // The face's eyes, raised with the bubble's body.
  cairo_translate(cr, 0, -2.5);
  lightEyes(cr);
  cairo_restore(cr);
}

bool writeTrayPng(int image, Colour ink, const std::filesystem::path& file) {
  return writePng(kTraySize, file, [&](cairo_t* cr) { drawTrayImage(cr, image, ink); });
}

bool writeTraySvg(int image, const std::filesystem::path& file) {
  Surface surface(cairo_svg_surface_create(file.c_str(), kTraySize, kTraySize), cairo_surface_destroy);
  {
    Context cr(cairo_create(surface.get()), cairo_destroy);
    drawTrayImage(cr.get(), image, kBlack);
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return false;
  }
  // The file is complete only once the surface has finished.
  cairo_surface_finish(surface.get());
  return cairo_surface_status(surface.get()) == CAIRO_STATUS_SUCCESS;
}

bool writeAppIconPng(int size, const std::filesystem::path& file) {
  return writePng(size, file, [&](cairo_t* cr) { drawAppIcon(cr, size); });
}

bool writeMessagesIconPng(int size, const std::filesystem::path& file) {
  return writePng(size, file, [&](cairo_t* cr) { drawMessagesIcon(cr, size); });
}

}  // namespace zelk::face
