// The three tray images as the panel gets them: the plain PNG files in either ink, read back, and
// the symbolic SVG files loaded through GTK's icon theme with a panel's colour, which must recolour
// every part of them. Each is probed where the face, its eyes and the badge must or must not be.
#include "gtk/face_drawing.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "support/scratch_folder.h"
#include "tray.h"

namespace zelk {
namespace {

struct Pixel {
  double red, green, blue, alpha;  // straight, 0..1
};

// An image to probe: its size and its pixels.
struct Image {
  int width = 0, height = 0;
  std::function<Pixel(int x, int y)> at;
};

Image fromPng(const std::filesystem::path& file) {
  std::shared_ptr<cairo_surface_t> surface(cairo_image_surface_create_from_png(file.c_str()), cairo_surface_destroy);
  EXPECT_EQ(cairo_surface_status(surface.get()), CAIRO_STATUS_SUCCESS) << file;
  cairo_surface_flush(surface.get());
  Image image{cairo_image_surface_get_width(surface.get()), cairo_image_surface_get_height(surface.get()), {}};
  image.at = [surface](int x, int y) {
    const unsigned char* row =
        cairo_image_surface_get_data(surface.get()) + y * cairo_image_surface_get_stride(surface.get());
    const uint32_t p = reinterpret_cast<const uint32_t*>(row)[x];
    const double a = (p >> 24) / 255.0;
    auto channel = [&](int shift) { return a > 0 ? ((p >> shift) & 0xFF) / 255.0 / a : 0.0; };
    return Pixel{channel(16), channel(8), channel(0), a};
  };
  return image;
}

Image fromPixbuf(GdkPixbuf* loaded) {
  std::shared_ptr<GdkPixbuf> pixbuf(loaded, g_object_unref);
  Image image{gdk_pixbuf_get_width(loaded), gdk_pixbuf_get_height(loaded), {}};
  image.at = [pixbuf](int x, int y) {
    const guchar* p = gdk_pixbuf_read_pixels(pixbuf.get()) + y * gdk_pixbuf_get_rowstride(pixbuf.get()) +
                      x * gdk_pixbuf_get_n_channels(pixbuf.get());
    const double a = gdk_pixbuf_get_has_alpha(pixbuf.get()) ? p[3] / 255.0 : 1.0;
    return Pixel{p[0] / 255.0, p[1] / 255.0, p[2] / 255.0, a};
  };
  return image;
}

struct Probe {
  const char* what;
  int x, y;
  bool ink[3];  // in images 0, 1 and 2
};

const Probe kProbes[] = {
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

// Every probe of `image` is opaque `ink` where the picture has ink and clear elsewhere.
void expectPicture(const Image& picture, int image, const Pixel& ink, const std::string& form) {
  ASSERT_EQ(picture.width, face::kTraySize) << form;
  ASSERT_EQ(picture.height, face::kTraySize) << form;
  for (const auto& p : kProbes) {
    const Pixel got = picture.at(p.x, p.y);
    const std::string where = form + " image " + std::to_string(image) + ": " + p.what;
    if (p.ink[image]) {
      EXPECT_GT(got.alpha, 0.75) << where;
      EXPECT_NEAR(got.red, ink.red, 0.1) << where;
      EXPECT_NEAR(got.green, ink.green, 0.1) << where;
      EXPECT_NEAR(got.blue, ink.blue, 0.1) << where;
    } else {
      EXPECT_LT(got.alpha, 0.25) << where;
    }
  }
}

class TrayImagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
};

TEST_F(TrayImagesTest, PlainImagesShowWhatTheirIndexMeansInEitherInk) {
  testing::ScratchFolder folder;
  const struct {
    const char* name;
    face::Colour ink;
  } inks[] = {{"dark", face::kBlack}, {"light", face::kWhite}};
  for (const auto& ink : inks) {
    for (int image : {kTrayHostRunning, kTrayHostDown, kTrayNotSetUp}) {
      auto file = folder / (std::string(ink.name) + std::to_string(image) + ".png");
      ASSERT_TRUE(face::writeTrayPng(image, ink.ink, file));
      expectPicture(fromPng(file), image, {ink.ink.red, ink.ink.green, ink.ink.blue, 1}, ink.name);
    }
  }
}

// GTK recolours a symbolic icon by filling its shapes with the colour it is drawn in; a stroke or
// an erased part would keep its own colour or vanish.
TEST_F(TrayImagesTest, SymbolicImagesTakeThePanelsColourInEveryPart) {
  testing::ScratchFolder folder;
  for (int image : {kTrayHostRunning, kTrayHostDown, kTrayNotSetUp})
    ASSERT_TRUE(face::writeTraySvg(image, folder / ("zelk-tray-" + std::to_string(image) + "-symbolic.svg")));
  std::unique_ptr<GtkIconTheme, decltype(&g_object_unref)> theme(gtk_icon_theme_new(), g_object_unref);
  const gchar* path[] = {folder.path().c_str()};
  gtk_icon_theme_set_search_path(theme.get(), path, 1);

  const GdkRGBA panels[] = {{1, 1, 1, 1}, {0.2, 0.4, 0.8, 1}};
  for (const GdkRGBA& fg : panels) {
    for (int image : {kTrayHostRunning, kTrayHostDown, kTrayNotSetUp}) {
      const std::string name = "zelk-tray-" + std::to_string(image) + "-symbolic";
      std::unique_ptr<GtkIconInfo, decltype(&g_object_unref)> info(
          gtk_icon_theme_lookup_icon(theme.get(), name.c_str(), face::kTraySize, GTK_ICON_LOOKUP_FORCE_SIZE),
          g_object_unref);
      ASSERT_NE(info, nullptr) << name;
      GError* error = nullptr;
      gboolean wasSymbolic = FALSE;
      GdkPixbuf* pixbuf = gtk_icon_info_load_symbolic(info.get(), &fg, nullptr, nullptr, nullptr, &wasSymbolic, &error);
      ASSERT_NE(pixbuf, nullptr) << name << ": " << (error ? error->message : "");
      EXPECT_TRUE(wasSymbolic) << name;
      expectPicture(fromPixbuf(pixbuf), image, {fg.red, fg.green, fg.blue, 1}, "symbolic");
    }
  }
}

TEST_F(TrayImagesTest, AnImageThatCannotBeWrittenFails) {
  testing::ScratchFolder folder;
  EXPECT_FALSE(face::writeTrayPng(kTrayHostDown, face::kBlack, folder / "missing" / "tray.png"));
  EXPECT_FALSE(face::writeTraySvg(kTrayHostDown, folder / "missing" / "tray.svg"));
}

}  // namespace
}  // namespace zelk
