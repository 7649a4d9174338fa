// The still images the pages show until the live face takes over (eyes.png) and the Messages
// helper's icon (zelk-messages.png) are kept with the pages; they must be the face as the app
// draws it, at the sizes the pages lay out. `draw_icons --pages desktop/src` redraws them.
#include "gtk/face_drawing.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace zelk {
namespace {

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

Surface drawn(void (*draw)(cairo_t*, double), int size) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size), cairo_surface_destroy);
  cairo_t* cr = cairo_create(surface.get());
  draw(cr, size);
  cairo_destroy(cr);
  cairo_surface_flush(surface.get());
  return surface;
}

// The largest difference of any channel of any pixel (premultiplied ARGB).
int largestDifference(cairo_surface_t* a, cairo_surface_t* b) {
  int largest = 0;
  const int width = cairo_image_surface_get_width(a), height = cairo_image_surface_get_height(a);
  for (int y = 0; y < height; ++y) {
    const auto* rowA = cairo_image_surface_get_data(a) + y * cairo_image_surface_get_stride(a);
    const auto* rowB = cairo_image_surface_get_data(b) + y * cairo_image_surface_get_stride(b);
    for (int i = 0; i < width * 4; ++i) largest = std::max(largest, std::abs(int(rowA[i]) - int(rowB[i])));
  }
  return largest;
}

TEST(PageImagesTest, KeptImagesAreTheFaceAtThePagesSizes) {
  const struct {
    const char* file;
    int size;
    void (*draw)(cairo_t*, double);
  } images[] = {
      {"eyes.png", 64, face::drawAppIcon},
      {"zelk-messages.png", 256, face::drawMessagesIcon},
  };
  for (const auto& image : images) {
    SCOPED_TRACE(image.file);
    const std::filesystem::path kept = std::filesystem::path(ZELK_PAGES_DIR) / image.file;
    Surface file(cairo_image_surface_create_from_png(kept.c_str()), cairo_surface_destroy);
    ASSERT_EQ(cairo_surface_status(file.get()), CAIRO_STATUS_SUCCESS) << kept;
    ASSERT_EQ(cairo_image_surface_get_width(file.get()), image.size);
    ASSERT_EQ(cairo_image_surface_get_height(file.get()), image.size);
    cairo_surface_flush(file.get());
    Surface fresh = drawn(image.draw, image.size);
    // Another build of cairo may smooth an edge a little differently.
    EXPECT_LE(largestDifference(file.get(), fresh.get()), 8) << "redraw with draw_icons --pages desktop/src";
  }
}

}  // namespace
}  // namespace zelk
