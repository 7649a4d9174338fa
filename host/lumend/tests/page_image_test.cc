#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "platform/page_image.h"
#include "tests/support/test_picture.h"

namespace lumend {
namespace {

class PageImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lumend-image-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  std::string writePng(const std::string& name, int width, int height, const std::vector<uint8_t>& rgba) {
    const std::string path = file(name);
    EXPECT_TRUE(testing::writePng(path, width, height, rgba));
    return path;
  }

  std::string writeJpeg(const std::string& name, int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    const std::string path = file(name);
    FILE* out = fopen(path.c_str(), "wb");
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, out);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
    for (int x = 0; x < width; ++x) {
      row[x * 3] = r;
      row[x * 3 + 1] = g;
      row[x * 3 + 2] = b;
    }
    while (info.next_scanline < info.image_height) {
      JSAMPROW p = row.data();
      jpeg_write_scanlines(&info, &p, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    fclose(out);
    return path;
  }

  std::string writeBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = file(name);
    FILE* out = fopen(path.c_str(), "wb");
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), out);
    fclose(out);
    return path;
  }

 private:
  std::string dir_;
};

TEST_F(PageImageTest, PngAtItsOwnSizeIsComposedOverWhite) {
  const std::string path = writePng("a.png", 4, 1,
                                    {255, 0, 0, 255,      // opaque red
                                     0, 0, 255, 0,        // invisible blue
                                     0, 0, 0, 128,        // half-transparent black
                                     10, 200, 30, 255});  // opaque green
  const auto rgba = loadRGBA(path, 4, 1);
  ASSERT_TRUE(rgba);
  EXPECT_EQ(*rgba, (std::vector<uint8_t>{255, 0, 0, 255, 255, 255, 255, 255, 127, 127, 127, 255,
                                         10, 200, 30, 255}));
}

TEST_F(PageImageTest, ImageIsStretchedToFillTheWholeSize) {
  // Red top half, blue bottom half, stretched from 2 by 2 to 6 by 40.
  const std::string path = writePng("halves.png", 2, 2,
                                    {255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255});
  const auto rgba = loadRGBA(path, 6, 40);
  ASSERT_TRUE(rgba);
  ASSERT_EQ(rgba->size(), 6u * 40 * 4);
  const auto at = [&](int x, int y) { return &(*rgba)[(y * 6 + x) * 4]; };
  for (int x = 0; x < 6; ++x) {
    // Filtering may blend the edge rows a little; the halves stay clearly apart.
    EXPECT_NEAR(at(x, 0)[0], 255, 8);
    EXPECT_NEAR(at(x, 0)[2], 0, 8);
    EXPECT_NEAR(at(x, 39)[0], 0, 8);
    EXPECT_NEAR(at(x, 39)[2], 255, 8);
  }
  for (size_t i = 3; i < rgba->size(); i += 4) ASSERT_EQ((*rgba)[i], 255);
}

TEST_F(PageImageTest, JpegIsReadToo) {
  const std::string path = writeJpeg("grey.jpg", 32, 16, 120, 130, 140);
  const auto rgba = loadRGBA(path, 64, 8);
  ASSERT_TRUE(rgba);
  ASSERT_EQ(rgba->size(), 64u * 8 * 4);
  for (size_t i = 0; i < rgba->size(); i += 4) {
    ASSERT_NEAR((*rgba)[i], 120, 4);
    ASSERT_NEAR((*rgba)[i + 1], 130, 4);
    ASSERT_NEAR((*rgba)[i + 2], 140, 4);
    ASSERT_EQ((*rgba)[i + 3], 255);
  }
}

TEST_F(PageImageTest, UnreadableFilesGiveNone) {
  const std::string png = writePng("ok.png", 8, 8, std::vector<uint8_t>(8 * 8 * 4, 90));
  std::vector<uint8_t> bytes;
  {
    FILE* in = fopen(png.c_str(), "rb");
    uint8_t buffer[4096];
    const size_t n = fread(buffer, 1, sizeof buffer, in);
    fclose(in);
    bytes.assign(buffer, buffer + n);
  }
  const std::vector<uint8_t> head(bytes.begin(), bytes.begin() + bytes.size() / 2);
  const std::string jpeg = writeJpeg("ok.jpg", 16, 16, 1, 2, 3);
  std::vector<uint8_t> jpegHead;
  {
    FILE* in = fopen(jpeg.c_str(), "rb");
    uint8_t buffer[64];
    jpegHead.assign(buffer, buffer + fread(buffer, 1, sizeof buffer, in));
    fclose(in);
  }
  const std::string cases[] = {
      file("missing.png"),
      writeBytes("empty.png", {}),
      writeBytes("text.png", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}),
      writeBytes("cut.png", head),
      writeBytes("cut.jpg", jpegHead),
      file(""),  // the folder itself
  };
  for (const std::string& path : cases) EXPECT_FALSE(loadRGBA(path, 8, 8)) << path;
  EXPECT_FALSE(loadRGBA(png, 0, 8));
  EXPECT_FALSE(loadRGBA(png, 8, -1));
  EXPECT_TRUE(loadRGBA(png, 8, 8));
}

// Only regular files are read (through links to them too): a FIFO would hold the caller until
// a writer comes, and a device need never end.
TEST_F(PageImageTest, OnlyRegularFilesAreRead) {
  const std::string png = writePng("ok.png", 8, 8, std::vector<uint8_t>(8 * 8 * 4, 90));
  const std::string fifo = file("shot.fifo"), link = file("link.png");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(png, link);
  struct Case {
    std::string path;
    bool read;
  } const cases[] = {{fifo, false}, {file(""), false}, {"/dev/null", false}, {"/dev/zero", false}, {link, true}};
  for (const Case& c : cases) {
    auto loaded = std::async(std::launch::async, [&] { return loadRGBA(c.path, 8, 8).has_value(); });
    // A bound only so that a reader stuck on the FIFO fails the test instead of hanging it; a
    // writer that comes and goes then lets it go on.
    if (loaded.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << c.path << ": still waiting";
      const int fd = open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
    EXPECT_EQ(loaded.get(), c.read) << c.path;
  }
}

// A few hundred bytes of header can claim an image of billions of pixels; such a file is
// refused from its header, before anything of that size is allocated or decoded.
TEST_F(PageImageTest, ImagesClaimingBillionsOfPixelsAreRefusedFromTheirHeader) {
  // A baseline JPEG of 65000 × 65000 grey pixels whose scan is a handful of bytes.
  std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  jpeg.insert(jpeg.end(), 64, 1);
  const std::vector<uint8_t> rest = {
      0xFF, 0xC0, 0x00, 0x0B, 0x08, 0xFD, 0xE8, 0xFD, 0xE8, 0x01, 0x01, 0x11, 0x00,  // 65000²
      0xFF, 0xC4, 0x00, 0x26, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00,
      0x10, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00,
      0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0xFF, 0xD9};
  jpeg.insert(jpeg.end(), rest.begin(), rest.end());
  EXPECT_FALSE(loadRGBA(writeBytes("huge.jpg", jpeg), 64, 64));

  // A PNG whose header says 30000 × 30000 and whose pixel data never comes.
  const std::string png = file("huge.png");
  FILE* out = fopen(png.c_str(), "wb");
  png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(writer);
  png_init_io(writer, out);
  png_set_IHDR(writer, info, 30000, 30000, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(writer, info);
  png_destroy_write_struct(&writer, &info);
  fclose(out);
  EXPECT_FALSE(loadRGBA(png, 64, 64));
}

}  // namespace
}  // namespace lumend
