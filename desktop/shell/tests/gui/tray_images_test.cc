// The three tray images as drawn for the menu bar: read back from their PNG files and probed where
// the face, its eyes and the badge must or must not be.
#include "gtk/appindicator_tray.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <memory>

#include "support/scratch_folder.h"

namespace zelk {
namespace {

struct Png {
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface{nullptr, cairo_surface_destroy};
  int width() const { return cairo_image_surface_get_width(surface.get()); }
  int height() const { return cairo_image_surface_get_height(surface.get()); }
  // The pixel's alpha and whether its colour is black (premultiplied ARGB32).
  unsigned alpha(int x, int y) const { return pixel(x, y) >> 24; }
  bool black(int x, int y) const { return (pixel(x, y) & 0xFFFFFF) == 0; }

 private:
  uint32_t pixel(int x, int y) const {
    const unsigned char* row = cairo_image_surface_get_data(surface.get()) + y * cairo_image_surface_get_stride(surface.get());
    return reinterpret_cast<const uint32_t*>(row)[x];
  }
};

Png drawn(int image, const testing::ScratchFolder& folder) {
  auto file = folder / ("tray-" + std::to_string(image) + ".png");
  EXPECT_TRUE(AppIndicatorTray::drawImage(image, file));
  Png png;
  png.surface.reset(cairo_image_surface_create_from_png(file.c_str()));
  EXPECT_EQ(cairo_surface_status(png.surface.get()), CAIRO_STATUS_SUCCESS);
  cairo_surface_flush(png.surface.get());
  return png;
}

TEST(TrayImagesTest, EachImageShowsWhatItsIndexMeans) {
  testing::ScratchFolder folder;
  struct Probe {
    const char* what;
    int x, y;
    bool ink[3];  // in images 0, 1 and 2
  } probes[] = {
      {"outline, left side", 4, 17, {true, true, true}},
      {"outline, bottom", 17, 28, {true, true, true}},
      {"outline, top beside the badge", 24, 7, {true, true, false}},
      {"left bar eye, upper end", 12, 12, {true, false, true}},
      {"right bar eye, lower end", 22, 23, {true, false, true}},
      {"right bar eye does not reach as high as the left", 22, 13, {false, false, false}},
      {"left X eye, centre", 12, 17, {true, true, true}},
      {"badge, centre", 29, 6, {false, false, true}},
      {"corner outside the face", 0, 0, {false, false, false}},
      {"inside the face between the eyes", 17, 20, {false, false, false}},
  };
  for (int image : {kTrayHostRunning, kTrayHostDown, kTrayNotSetUp}) {
    Png png = drawn(image, folder);
    ASSERT_EQ(png.width(), 36);
    ASSERT_EQ(png.height(), 36);
    for (const auto& p : probes) {
      if (p.ink[image]) {
        EXPECT_GT(png.alpha(p.x, p.y), 192u) << "image " << image << ": " << p.what;
        EXPECT_TRUE(png.black(p.x, p.y)) << "image " << image << ": " << p.what;
      } else {
        EXPECT_LT(png.alpha(p.x, p.y), 64u) << "image " << image << ": " << p.what;
      }
    }
  }
}

TEST(TrayImagesTest, AnImageThatCannotBeWrittenFails) {
  testing::ScratchFolder folder;
  EXPECT_FALSE(AppIndicatorTray::drawImage(kTrayHostDown, folder / "missing" / "tray.png"));
}

}  // namespace
}  // namespace zelk
