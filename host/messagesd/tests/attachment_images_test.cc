#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <vips/vips8>

#include "attachments/attachment_reader.h"
#include "decoder/confinement.h"
#include "decoder/decoder_pool.h"
#include "decoder/decoders.h"
#include "base/base64.h"
#include "base/sanitizers.h"
#include "platform/images.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/grid_heic.h"

namespace messagesd {
namespace {

using testing_support::TempDir;
using vips::VImage;

constexpr int64_t kHuge = 1'000'000'000;

// A smooth colour gradient, optionally with a transparent band.
VImage gradient(int w, int h, bool alpha) {
  VImage xy = VImage::xyz(w, h);
  VImage r = xy[0] * (255.0 / w), g = xy[1] * (255.0 / h);
  VImage img = r.bandjoin(g).bandjoin(r * 0.5 + 60).cast(VIPS_FORMAT_UCHAR);
  if (alpha) img = img.bandjoin((xy[0] * (255.0 / w)).cast(VIPS_FORMAT_UCHAR));
  return img.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Colour noise: compresses badly, so its encoded size grows with its area.
VImage noise(int w, int h) {
  auto band = [&] { return VImage::gaussnoise(w, h, VImage::option()->set("sigma", 70.0)->set("mean", 128.0)); };
  return band().bandjoin(band()).bandjoin(band()).cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::string save(const TempDir& dir, const std::string& name, const VImage& img) {
  const std::string path = dir.file(name);
  img.write_to_file(path.c_str());
  return path;
}

// The decoded picture of an image object, checked against its own claims.
VImage decoded(const nlohmann::json& object) {
  const std::optional<std::string> bytes = base64Decode(object["data"].get<std::string>());
  EXPECT_TRUE(bytes);
  const std::string& type = object["mediaType"].get_ref<const std::string&>();
  if (type == "image/png") {
    EXPECT_EQ(bytes->substr(0, 4), "\x89PNG");
  } else {
    EXPECT_EQ(type, "image/jpeg");
    EXPECT_EQ(bytes->substr(0, 2), "\xff\xd8");
  }
  VImage img = VImage::new_from_buffer(bytes->data(), bytes->size(), "");
  img = img.copy_memory();
  EXPECT_EQ(img.width(), object["width"].get<int>());
  EXPECT_EQ(img.height(), object["height"].get<int>());
  return img;
}

// Base64 characters the picture takes in the given format.
int64_t encodedLength(const Image& img, bool png) {
  const std::optional<std::string> bytes = img.encode(png);
  return bytes ? static_cast<int64_t>((bytes->size() + 2) / 3 * 4) : -1;
}

TEST(ThumbnailTest, OpaqueSmallPhotoIsJpegAtItsOwnSizeWithoutOriginalSize) {
  TempDir dir;
  const std::string path = save(dir, "small.jpg", gradient(100, 80, false));
  int64_t budget = AttachmentCaps::totalImageBytes;
  const auto object = AttachmentReader::image(path, budget);
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["mediaType"], "image/jpeg");
  EXPECT_EQ((*object)["width"], 100);
  EXPECT_EQ((*object)["height"], 80);
  EXPECT_FALSE(object->contains("originalWidth"));
  EXPECT_FALSE(object->contains("originalHeight"));
  EXPECT_FALSE(object->contains("page"));
  decoded(*object);
  EXPECT_EQ(budget, AttachmentCaps::totalImageBytes - static_cast<int64_t>((*object)["data"].get<std::string>().size()));
}

TEST(ThumbnailTest, TransparentImageIsPngOnTheFirstTry) {
  TempDir dir;
  const std::string path = save(dir, "sticker.png", gradient(200, 100, true));
  int64_t budget = AttachmentCaps::totalImageBytes;
  const auto object = AttachmentReader::image(path, budget);
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["mediaType"], "image/png");
  EXPECT_EQ(decoded(*object).bands(), 4);
}

TEST(ThumbnailTest, TransparentImageWhosePngDoesNotFitFallsToJpegAtTheNextSide) {
  TempDir dir;
  const std::string path = save(dir, "wide.png", gradient(2000, 1000, true));
  const std::optional<ImageSource> source = ImageSource::open(path);
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->hasAlpha());
  const std::optional<Image> first = source->thumbnail(1568);
  ASSERT_TRUE(first);
  int64_t budget = encodedLength(*first, true) - 1;  // the first PNG misses by one character
  const int64_t before = budget;
  const auto object = AttachmentReader::image(*source, budget);
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["mediaType"], "image/jpeg");
  EXPECT_EQ((*object)["width"], 1176);
  EXPECT_EQ((*object)["height"], 588);
  EXPECT_EQ((*object)["originalWidth"], 2000);
  EXPECT_EQ((*object)["originalHeight"], 1000);
  EXPECT_EQ(budget, before - static_cast<int64_t>((*object)["data"].get<std::string>().size()));
}

TEST(ThumbnailTest, LargePhotoShrinksToTheLongestSideAndReportsItsOriginalSize) {
  TempDir dir;
  const std::string path = save(dir, "photo.jpg", gradient(4000, 3000, false));
  int64_t budget = AttachmentCaps::totalImageBytes;
  const auto object = AttachmentReader::image(path, budget);
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["mediaType"], "image/jpeg");
  EXPECT_EQ((*object)["width"], 1568);
  EXPECT_EQ((*object)["height"], 1176);
  EXPECT_EQ((*object)["originalWidth"], 4000);
  EXPECT_EQ((*object)["originalHeight"], 3000);
  decoded(*object);
}

TEST(ThumbnailTest, OrientationIsAppliedAndTheStoredSizeReported) {
  TempDir dir;
  VImage img = gradient(300, 200, false).copy();
  img.set("orientation", 6);  // shown turned a quarter clockwise
  const std::string path = save(dir, "turned.jpg", img);
  int64_t budget = AttachmentCaps::totalImageBytes;
  const auto object = AttachmentReader::image(path, budget);
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["width"], 200);
  EXPECT_EQ((*object)["height"], 300);
  EXPECT_EQ((*object)["originalWidth"], 300);
  EXPECT_EQ((*object)["originalHeight"], 200);
}

TEST(ThumbnailTest, SidesShrinkByAQuarterUntilThePictureFits) {
  TempDir dir;
  const std::string path = save(dir, "noise.jpg", noise(1600, 1600));
  const std::optional<ImageSource> source = ImageSource::open(path);
  ASSERT_TRUE(source);
  std::vector<int64_t> lengths;
  for (int side : {1568, 1176, 882, 661, 495}) {
    const std::optional<Image> thumb = source->thumbnail(side);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->width(), side);
    lengths.push_back(encodedLength(*thumb, false));
  }
  ASSERT_GT(lengths[2], lengths[3]);
  // Fits at 661 px but not at 882 px.
  int64_t budget = lengths[3];
  auto object = AttachmentReader::image(*source, budget);
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["width"], 661);
  EXPECT_EQ(budget, 0);
  // Not even the fifth try fits: nothing, and the budget is untouched.
  budget = lengths[4] - 1;
  EXPECT_FALSE(AttachmentReader::image(*source, budget));
  EXPECT_EQ(budget, lengths[4] - 1);
}

TEST(EncodeTest, PictureMustFitBothTheBudgetAndThePerPictureCap) {
  TempDir dir;
  const std::optional<Image> img = Image::fromRGB(1, 1, reinterpret_cast<const uint8_t*>("\x10\x20\x30"), 3);
  ASSERT_TRUE(img);
  // Noise sized so its PNG takes between 900,000 and 1,500,000 base64 characters.
  const std::string path = save(dir, "n.png", noise(480, 480));
  const std::optional<Image> pic = ImageSource::open(path)->thumbnail(1568);
  ASSERT_TRUE(pic);
  const int64_t n = encodedLength(*pic, true);
  ASSERT_GT(n, 900'000);
  ASSERT_LT(n, 1'500'000);
  EXPECT_FALSE(AttachmentReader::encode(*pic, true, 900'000, std::nullopt));
  EXPECT_FALSE(AttachmentReader::encode(*pic, true, n - 1, std::nullopt));
  EXPECT_TRUE(AttachmentReader::encode(*pic, true, n, std::nullopt));
  // Past 1,500,000 characters nothing fits, whatever the budget.
  const std::optional<Image> big = ImageSource::open(save(dir, "big.png", noise(700, 700)))->thumbnail(1568);
  ASSERT_GT(encodedLength(*big, true), 1'500'000);
  EXPECT_FALSE(AttachmentReader::encode(*big, true, kHuge, std::nullopt));
  // The original size is added only when it differs.
  EXPECT_FALSE(AttachmentReader::encode(*img, false, kHuge, std::pair{1, 1})->contains("originalWidth"));
  EXPECT_EQ((*AttachmentReader::encode(*img, false, kHuge, std::pair{1, 2}))["originalHeight"], 2);
}

TEST(BitmapImageTest, FrameShrinksByThreeQuartersUpToThreeTimesAndCarriesItsPage) {
  TempDir dir;
  const VImage n = noise(1568, 1000).copy_memory();
  const std::optional<Image> bitmap = ImageSource::open(save(dir, "frame.png", n))->thumbnail(1568);
  ASSERT_TRUE(bitmap);
  const std::optional<Image> twice = bitmap->scaled(0.75)->scaled(0.75);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->width(), 882);
  EXPECT_EQ(twice->height(), 562);
  int64_t budget = encodedLength(*twice, false);
  ASSERT_LT(budget, encodedLength(*bitmap->scaled(0.75), false));
  const auto object = AttachmentReader::bitmapImage(*bitmap, budget, 3);
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)["mediaType"], "image/jpeg");
  EXPECT_EQ((*object)["width"], 882);
  EXPECT_EQ((*object)["page"], 3);
  EXPECT_FALSE(object->contains("originalWidth"));

  budget = 100;
  EXPECT_FALSE(AttachmentReader::bitmapImage(*bitmap, budget, std::nullopt));
  EXPECT_EQ(budget, 100);
}

// Under a sanitizer, the photo tests below are the system libraries' decoding of very large
// pictures: they take minutes of a two-core machine and catch nothing of this program's that the
// plain build's run misses (the same reads of ordinary photos run in every build).
constexpr const char* kLibrariesWork = "the libraries' decoding of very large photos runs in the plain build";

// The largest photos current phones make, read as the server reads them: through a decoder
// process, under its memory limit. What a decoder holds for them (a HEIC's planes and their
// interleaved copy, a progressive JPEG's coefficients) is 360 to 558 MiB.
TEST(PhonePhotoTest, TheLargestPhotosOfCurrentPhonesGiveTheirPicture) {
  if (kSanitized) GTEST_SKIP() << kLibrariesWork;
  TempDir dir;
  const VImage smooth = gradient(16000, 6848, false);
  const struct {
    const char* name;
    int width, height;
    void (*save)(const VImage&, const std::string&);
  } cases[] = {
      {"panorama.heic", 16000, 3936,
       [](const VImage& img, const std::string& path) {
         img.heifsave(path.c_str(), VImage::option()->set("Q", 50));
       }},
      {"ten-bit.heic", 8064, 6048,
       [](const VImage& img, const std::string& path) {
         img.heifsave(path.c_str(), VImage::option()->set("Q", 50)->set("bitdepth", 10));
       }},
      {"progressive.jpg", 9200, 6848,
       [](const VImage& img, const std::string& path) {
         img.jpegsave(path.c_str(), VImage::option()->set("Q", 90)->set("interlace", true)->set(
                                        "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF));
       }},
  };
  // Generous: a slow machine takes its time, and the decoder's CPU share follows the deadline.
  AttachmentTimeouts patient;
  patient.image = std::chrono::minutes(10);
  const AttachmentReader reader(nullptr, nullptr, patient);
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    c.save(smooth.crop(0, 0, c.width, c.height), path);
    const nlohmann::json r = reader.read(testing_support::attachmentRef(path, "image", c.name), std::nullopt);
    ASSERT_TRUE(r.contains("images")) << c.name << ": " << r.dump();
    const nlohmann::json& object = r["images"][0];
    EXPECT_EQ(object["mediaType"], "image/jpeg") << c.name;
    EXPECT_EQ(object["width"], 1568) << c.name;
    EXPECT_NEAR(object["height"].get<double>(), 1568.0 * c.height / c.width, 1.0) << c.name;
    EXPECT_EQ(object["originalWidth"], c.width) << c.name;
    EXPECT_EQ(object["originalHeight"], c.height) << c.name;
    decoded(object);
  }
}

// An album: ten 48-megapixel HEIC photos read at once by one client all give their pictures.
// Each gets a few times what one takes alone to decode, counted once it has its decoder: the
// reads that wait their turn lose nothing by waiting. Also where decoders have no namespaces of
// their own and count their user's tasks for their thread bound (below a root server, their own user's):
// those that start later take room the first ones started with, whose libraries must then do with
// the threads they have.
TEST(PhonePhotoTest, AnAlbumOfTenLargePhotosReadAtOnceGivesEveryPicture) {
  if (kSanitized) GTEST_SKIP() << kLibrariesWork;
  TempDir dir;
  const std::string first = dir.file("album0.heic");
  gradient(8064, 6048, false).heifsave(first.c_str(), VImage::option()->set("Q", 50));
  std::vector<std::string> photos = {first};
  for (int i = 1; i < 10; ++i) {
    photos.push_back(dir.file("album" + std::to_string(i) + ".heic"));
    std::filesystem::copy_file(first, photos.back());
  }
  const auto readOne = [](const AttachmentReader& reader, const std::string& path) {
    return reader.read(testing_support::attachmentRef(path, "image", "album.heic"), std::nullopt);
  };
  const std::shared_ptr<Decoders> sharingTasks = std::make_shared<Decoders>(std::make_shared<DecoderPool>(
      DecoderPool::Options{.program = Decoders::defaultProgram(),
                           .linkProgram = Decoders::defaultLinkProgram(),
                           .confinement = Confinement::filterOnly("decoders that count their user's tasks")}));
  for (const std::shared_ptr<Decoders>& decoders : {Decoders::shared(), sharingTasks}) {
    const std::string confinement = decoders->pool().state().confinement;
    AttachmentTimeouts patient;
    patient.image = std::chrono::minutes(10);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(readOne(AttachmentReader(nullptr, decoders, patient), first).contains("images")) << confinement;
    const auto alone = std::chrono::steady_clock::now() - start;

    AttachmentTimeouts timeouts;
    timeouts.image = std::chrono::ceil<std::chrono::milliseconds>(5 * alone) + std::chrono::seconds(1);
    const AttachmentReader reader(nullptr, decoders, timeouts);
    std::vector<nlohmann::json> results(photos.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < photos.size(); ++i)
      threads.emplace_back([&, i] { results[i] = readOne(reader, photos[i]); });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < results.size(); ++i) {
      ASSERT_TRUE(results[i].contains("images")) << confinement << " " << i << ": " << results[i].dump();
      EXPECT_EQ(results[i]["images"][0]["originalWidth"], 8064) << confinement << " " << i;
    }
  }
}

// A photo as current phones save it: a grid of 48 HEVC tiles of 512 x 512, the last row and
// column cropped. Each tile must land where it was cut from: the picture's colours change across
// it and waves run through every tile, so a tile out of place or mirrored differs by tens of
// levels where the encoding's loss is a fraction of one.
TEST(GridHeicTest, AGridOfTilesDecodesToThePictureItWasCutFrom) {
  TempDir dir;
  constexpr int kWidth = 4032, kHeight = 3024, kTile = 512;
  const VImage xy = VImage::xyz(kWidth, kHeight);
  const VImage waves = (xy[0] * 0.05).sin() * (xy[1] * 0.04).cos() * 40;
  const VImage picture = (gradient(kWidth, kHeight, false).cast(VIPS_FORMAT_FLOAT) * 0.8 + 25 +
                          waves.bandjoin(-waves).bandjoin(waves * 0.5))
                             .cast(VIPS_FORMAT_UCHAR)
                             .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                             .copy_memory();
  const std::string path = dir.file("IMG_0001.heic");
  testing_support::writeGridHeic(picture, path, kTile, 50);

  // libheif sees one picture of the full size; the tiles are not pictures of their own.
  const std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), heif_context_free);
  ASSERT_EQ(heif_context_read_from_file(context.get(), path.c_str(), nullptr).code, heif_error_Ok);
  EXPECT_EQ(heif_context_get_number_of_top_level_images(context.get()), 1);
  heif_image_handle* primary = nullptr;
  ASSERT_EQ(heif_context_get_primary_image_handle(context.get(), &primary).code, heif_error_Ok);
  const std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(primary,
                                                                                      heif_image_handle_release);
  EXPECT_EQ(heif_image_handle_get_width(primary), kWidth);
  EXPECT_EQ(heif_image_handle_get_height(primary), kHeight);

  const VImage back = VImage::new_from_file(path.c_str()).copy_memory();
  ASSERT_EQ(back.width(), kWidth);
  ASSERT_EQ(back.height(), kHeight);
  ASSERT_EQ(back.bands(), 3);
  const VImage difference = (back.cast(VIPS_FORMAT_FLOAT) - picture.cast(VIPS_FORMAT_FLOAT)).abs().copy_memory();
  for (int top = 0; top < kHeight; top += kTile) {
    for (int left = 0; left < kWidth; left += kTile) {
      const double mean =
          difference.crop(left, top, std::min(kTile, kWidth - left), std::min(kTile, kHeight - top)).avg();
      EXPECT_LT(mean, 2.0) << "the tile at " << left << ", " << top;
    }
  }

  const std::optional<ImageSource> source = ImageSource::open(path);
  ASSERT_TRUE(source);
  const std::optional<Image> thumbnail = source->thumbnail(1568);
  ASSERT_TRUE(thumbnail);
  EXPECT_EQ(thumbnail->width(), 1568);
  EXPECT_EQ(thumbnail->height(), 1176);
}

TEST(ImageSourceTest, FilesWithoutAnImageOpenNothing) {
  TempDir dir;
  EXPECT_FALSE(ImageSource::open(dir.write("x.png", "not an image at all")));
  EXPECT_FALSE(ImageSource::open(dir.file("missing.png")));
  const std::string truncated = dir.write("t.png", std::string("\x89PNG\r\n\x1a\n", 8));
  int64_t budget = AttachmentCaps::totalImageBytes;
  EXPECT_FALSE(AttachmentReader::image(truncated, budget));
}

// A real 10 × 10 PNG whose header is changed to claim width × height pixels.
std::string pngClaiming(uint32_t width, uint32_t height) {
  void* buf = nullptr;
  size_t len = 0;
  gradient(10, 10, false).write_to_buffer(".png", &buf, &len);
  std::string png(static_cast<const char*>(buf), len);
  g_free(buf);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) png[at + k] = static_cast<char>(v >> (24 - 8 * k));
  };
  put32(16, width);
  put32(20, height);
  uint32_t crc = 0xFFFFFFFFu;  // CRC-32 of the IHDR chunk's type and data, as PNG asks
  for (size_t k = 12; k < 29; ++k) {
    crc ^= static_cast<unsigned char>(png[k]);
    for (int b = 0; b < 8; ++b) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  put32(29, ~crc);
  return png;
}

TEST(ImageSourceTest, PictureClaimingTooManyPixelsIsNeverDecoded) {
  TempDir dir;
  ASSERT_TRUE(ImageSource::open(dir.write("fine.png", pngClaiming(1000, 1000))));
  EXPECT_FALSE(ImageSource::open(dir.write("huge.png", pngClaiming(30000, 30000))));
}

}  // namespace
}  // namespace messagesd
