// What an image attachment may make libvips do: only the raster loaders its type names run, and
// an image is decoded only when what its decoder would hold stays within the limits.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "attachments/attachment_reader.h"
#include "platform/images.h"
#include "platform/jpeg_markers.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/crafted_images.h"
#include "tests/support/resident_peak.h"

namespace messagesd {
namespace {

using testing_support::flatJpeg;
using testing_support::gifWithFrameAt;
using testing_support::makePdf;
using testing_support::PdfPage;
using testing_support::pngHeaderClaiming;
using testing_support::svgHoldingDataSvg;
using testing_support::svgTurbulence;
using testing_support::TempDir;
using F = ImageFormat;

// A small picture in the format of the file name's suffix, written by libvips.
std::string picture(const TempDir& dir, const std::string& name) {
  const std::string path = dir.file(name);
  // Adding 90 sets every sample of the 24 x 16, three-band image to 90. The cast brings the sum
  // back to 8-bit samples before it is saved.
  vips::VImage img = (vips::VImage::black(24, 16, vips::VImage::option()->set("bands", 3)) + 90).cast(VIPS_FORMAT_UCHAR);
  // libvips picks the saver from the path's suffix, so the name passed in decides which format the
  // bytes are written in.
  img.write_to_file(path.c_str());
  return path;
}

std::string plainSvg() {
  // This is a valid 20 x 10 drawing of one rectangle. It is small enough that its refusal below
  // rests on its format, not its size.
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"10\"><rect width=\"20\" height=\"10\"/></svg>";
}

TEST(ImageFormatsTest, OnlyTheRasterFormatsTheCallerNamesAreDecoded) {
  TempDir dir;
  PdfPage page;
  page.lines = {"a page"};
  // Every format is named for the cases that must stay shut whatever the caller names.
  const ImageFormats all = ImageFormats::all();
  // Each case pairs a file with the formats the caller names. opens is whether ImageSource::open
  // yields a source, and name labels a failure.
  struct Case {
    const char* name;
    std::string path;
    ImageFormats formats;
    bool opens;
  } cases[] = {
      {"JPEG", picture(dir, "a.jpg"), ImageFormats().with(F::jpeg), true},
      {"PNG", picture(dir, "a.png"), ImageFormats().with(F::png), true},
      {"GIF", picture(dir, "a.gif"), ImageFormats().with(F::gif), true},
      {"HEIC", picture(dir, "a.heic"), ImageFormats().with(F::heif), true},
      {"AVIF", picture(dir, "a.avif"), ImageFormats().with(F::heif), true},
      {"WebP", picture(dir, "a.webp"), ImageFormats().with(F::webp), true},
      {"TIFF", picture(dir, "a.tif"), ImageFormats().with(F::tiff), true},
      {"every format", picture(dir, "b.png"), all, true},
      {"PNG bytes where JPEG or GIF is named", picture(dir, "c.png"), ImageFormats().with(F::jpeg).with(F::gif), false},
      {"nothing named", picture(dir, "d.png"), ImageFormats(), false},
      {"SVG", dir.write("a.svg", plainSvg()), all, false},
      {"SVG named .png", dir.write("svg.png", plainSvg()), all, false},
      {"SVG drawing a data: SVG of 30000 x 30000", dir.write("bomb.svg", svgHoldingDataSvg(30000)), all, false},
      {"SVG with a turbulence of 2e9 octaves", dir.write("slow.svg", svgTurbulence(2'000'000'000)), all, false},
      {"PDF named .jpg", dir.write("pdf.jpg", makePdf({page})), all, false},
      {"PPM", dir.write("a.ppm", "P6\n2 2\n255\n" + std::string(12, '\x7f')), all, false},
  };
  // The bytes, not the suffix, must match a named format. PNG bytes open when PNG is named but not
  // when only JPEG and GIF are. SVG, PDF and PPM stay shut even when every format is named.
  for (const auto& c : cases) EXPECT_EQ(ImageSource::open(c.path, c.formats).has_value(), c.opens) << c.name;
}

TEST(ImageFormatsTest, TheAttachmentsTypeAndExtensionNameItsFormats) {
  const ImageFormats jpeg = ImageFormats().with(F::jpeg), heif = ImageFormats().with(F::heif);
  struct Case {
    const char* name;
    std::optional<std::string> type;
    std::string fileName;
    // type is the attachment's MIME or uniform type, empty when it has none. formats is the set
    // imageFormats must return.
    ImageFormats formats;
  } cases[] = {
      {"MIME type and extension agree", "image/jpeg", "IMG_1.JPG", jpeg},
      {"uniform type", "public.heic", "x.bin", heif},
      {"AVIF is read as HEIF", "image/avif", "a", heif},
      {"type and extension disagree: both", "image/jpeg", "IMG_2.HEIC", jpeg | heif},
      {"extension alone", std::nullopt, "s.webp", ImageFormats().with(F::webp)},
      {"unknown MIME type, known extension", "image/x-unknown", "a.gif", ImageFormats().with(F::gif)},
      {"SVG", "image/svg+xml", "a.svg", ImageFormats()},
      {"SVG named .png", "image/svg+xml", "a.png", ImageFormats().with(F::png)},
      {"BMP", "image/bmp", "a.bmp", ImageFormats()},
      {"link preview without a type", std::nullopt, "x.pluginPayloadAttachment", ImageFormats::all()},
      {"no image type named", "image/x-unknown", "x.bin", ImageFormats::all()},
      {"only \"some image\"", "public.image", "x", ImageFormats::all()},
  };
  for (const auto& c : cases) {
    AttachmentRef ref;
    ref.name = c.fileName;
    ref.type = c.type;
    ref.kind = "image";
    // When type and extension each name a format, the sets join: image/jpeg with IMG_2.HEIC gives
    // JPEG and HEIF. A type or extension naming SVG or BMP adds nothing, so a.svg gives the empty
    // set. When nothing names any image format, the set is every format.
    EXPECT_EQ(AttachmentReader::imageFormats(ref), c.formats) << c.name;
  }
}

TEST(ImageFormatsTest, AReadDecodesOnlyWhatTheAttachmentSaysItIs) {
  TempDir dir;
  const std::string jpeg = picture(dir, "p.jpg");
  const std::string svg = dir.write("s.svg", plainSvg());
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> type;
    std::string fileName;
    std::string kind;
    // kind goes into the ref alongside type and name. decoded is whether the result carries an
    // "images" key.
    bool decoded;
  } cases[] = {
      {"a JPEG", jpeg, "image/jpeg", "p.jpg", "image", true},
      {"a JPEG said to be a PNG", jpeg, "image/png", "p.png", "image", false},
      {"an SVG", svg, "image/svg+xml", "s.svg", "image", false},
      {"an SVG said to be a PNG", svg, "image/png", "s.png", "sticker", false},
      {"a link preview's picture", jpeg, std::nullopt, "x.pluginPayloadAttachment", "link_preview", true},
      {"an SVG as a link preview", svg, std::nullopt, "x.pluginPayloadAttachment", "link_preview", false},
  };
  for (const auto& c : cases) {
    AttachmentRef ref;
    ref.path = c.path;
    ref.name = c.fileName;
    ref.type = c.type;
    ref.kind = c.kind;
    // read's second argument is left empty. The checks below look only at the "images" key and the
    // note.
    const nlohmann::json r = AttachmentReader(nullptr).read(ref, std::nullopt);
    // A link preview has no type and a name with no image extension, so every format is named and
    // its JPEG decodes. Its SVG still fails, since not even every format opens SVG bytes.
    EXPECT_EQ(r.contains("images"), c.decoded) << c.name;
    if (!c.decoded) {
      EXPECT_EQ(r["note"], "Couldn't decode this image.") << c.name;
    }
  }
}

// What the decoder would hold is worked out from the header (and a JPEG's markers) before
// anything is decoded: a canvas, a whole image or every coefficient of it.
TEST(ImageSourceTest, ImagesAreRefusedByWhatTheirDecoderWouldHold) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    // The pairs bracket each bound. A 10990 x 10990 canvas is 120,780,100 pixels and opens; 10991
    // x 10991 is 120,802,081 and is refused. One more JPEG row takes the blocks from 1086 to 1087
    // rows, raising the coefficients from 603,850,752 to 604,406,784 bytes. For PNG, 200,000,000
    // pixels open and 200,020,000 do not.
    bool opens;
  } cases[] = {
      {"GIF frame far out: a 14142 x 14142 canvas", gifWithFrameAt(14141, 14141), false},
      {"GIF frame making a 48-megapixel canvas", gifWithFrameAt(8063, 6047), true},
      {"progressive JPEG of 14110 x 14110", flatJpeg(14110, 14110, 3, 2), false},
      {"progressive JPEG of 48 megapixels", flatJpeg(8064, 6048, 3, 2), true},
      // Three components of 1448 x 1086 blocks, 128 bytes each: 575.9 MiB. A row more is over.
      {"progressive JPEG of 11584 x 8688", flatJpeg(11584, 8688, 3, 2), true},
      {"progressive JPEG of 11584 x 8696", flatJpeg(11584, 8696, 3, 2), false},
      {"GIF frame making a 10990 x 10990 canvas", gifWithFrameAt(10989, 10989), true},
      {"GIF frame making a 10991 x 10991 canvas", gifWithFrameAt(10990, 10990), false},
      {"interlaced PNG of 144 megapixels", pngHeaderClaiming(12000, 12000, true), true},
      {"interlaced 16-bit PNG of 144 megapixels", pngHeaderClaiming(12000, 12000, true, 16), false},
      {"PNG of 144 megapixels, not interlaced", pngHeaderClaiming(12000, 12000, false), true},
      {"PNG of 200 megapixels", pngHeaderClaiming(20000, 10000, false), true},
      {"PNG of 200 megapixels and a row", pngHeaderClaiming(20000, 10001, false), false},
      {"baseline JPEG of 200 megapixels", flatJpeg(20000, 10000, 1, 1), true},
  };
  for (const auto& c : cases) {
    // Every case is written to the same suffixless name and opened with no format set, so only the
    // bytes can decide the format.
    const std::string path = dir.write("image", c.bytes);
    EXPECT_EQ(ImageSource::open(path).has_value(), c.opens) << c.name;
  }
}

// The bound leaves room for the decoder process itself: the largest images it lets through are
// decoded within the decoder's memory limit.
TEST(ImageSourceTest, TheLargestImagesTheBoundLetsThroughAreDecoded) {
  TempDir dir;
  AttachmentTimeouts patient;
  // A ten-minute image timeout leaves these long decodes time to finish, so the check rests on the
  // memory limit.
  patient.image = std::chrono::minutes(10);
  const AttachmentReader reader(nullptr, nullptr, patient);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"coefficients.jpg", flatJpeg(11584, 8688, 3, 2)},
      {"canvas.gif", gifWithFrameAt(10989, 10989)},
  };
  for (const auto& c : cases) {
    const nlohmann::json r =
        reader.read(testing_support::attachmentRef(dir.write(c.name, c.bytes), "image", c.name), std::nullopt);
    // On failure the whole result is printed, showing what the reader returned in place of images.
    EXPECT_TRUE(r.contains("images")) << c.name << ": " << r.dump();
  }
}

TEST(ImageSourceTest, AJpegWithMoreScansThanTheBoundIsNeverDecoded) {
  TempDir dir;
  // Exactly maxJpegScans scans is within the bound. The thumbnail then shows the file decodes as
  // well as opens.
  const auto within = ImageSource::open(dir.write("within.jpg", flatJpeg(64, 48, 3, ImageSource::maxJpegScans)));
  ASSERT_TRUE(within);
  EXPECT_TRUE(within->thumbnail(1568));
  // One scan more is refused at open, before any decoding.
  EXPECT_FALSE(ImageSource::open(dir.write("over.jpg", flatJpeg(64, 48, 3, ImageSource::maxJpegScans + 1))));
}

TEST(ImageSourceTest, APanoramaIsStillShrunkAsItIsRead) {
  TempDir dir;
  // This image is baseline and 100 megapixels, under the 200 megapixels a baseline JPEG passes in
  // the bound test.
  const auto source = ImageSource::open(dir.write("pano.jpg", flatJpeg(20000, 5000, 1, 1)));
  ASSERT_TRUE(source);
  const auto thumb = source->thumbnail(1568);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->width(), 1568);
  // Shrunk to 1568 wide, the 4:1 picture keeps its shape: 5000 x 1568 / 20000 = 392.
  EXPECT_EQ(thumb->height(), 392);
}

// A 35-byte GIF whose one frame sits far out declares a canvas of 200 megapixels, which its
// decoder would hold whole (800 MB): its read costs what a small GIF's does.
TEST(ImageSourceTest, AGifFrameFarOutCostsWhatASmallGifCosts) {
  TempDir dir;
  // Each call rewrites frame.gif and measures how far the resident peak rises while
  // AttachmentReader::image reads it.
  auto rise = [&](const std::string& bytes) {
    const std::string path = dir.write("frame.gif", bytes);
    return testing::residentPeakRiseHere([&] {
      // A fresh budget is made for each call, so both reads start from the same totalImageBytes.
      int64_t budget = AttachmentCaps::totalImageBytes;
      AttachmentReader::image(path, budget);
    });
  };
  const int64_t small = rise(gifWithFrameAt(30, 20));
  // This is the same GIF that ImageSource::open refuses in the bound test above.
  const int64_t far = rise(gifWithFrameAt(14141, 14141));
  // The allowance is twice the small read plus 16 << 20 = 16,777,216 bytes, far below the 800 MB
  // canvas.
  EXPECT_LT(far, 2 * small + (16 << 20)) << small << " then " << far;
}

TEST(JpegLayoutTest, FrameScansAndCoefficientsAsTheDecoderReadsThem) {
  // The second argument is the scan bound. The one-scan frame reads back its own width and height.
  auto layout = jpegLayout(flatJpeg(100, 60, 3, 1), 1000);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->width, 100);
  EXPECT_EQ(layout->height, 60);
  EXPECT_EQ(layout->scans, 1);
  // A single scan is not buffered. Blocks round up: 100 / 8 = 12.5 gives 13 columns, and 60 / 8 =
  // 7.5 gives 8 rows.
  EXPECT_FALSE(layout->buffered());
  // 13 x 8 blocks of 128 bytes for each of 3 components.
  EXPECT_EQ(layout->coefficientBytes, 3 * 13 * 8 * 128);

  layout = jpegLayout(flatJpeg(100, 60, 1, 7), 1000);
  ASSERT_TRUE(layout);
  EXPECT_TRUE(layout->progressive);
  EXPECT_EQ(layout->scans, 7);
  // Seven scans of a progressive file are buffered, unlike the single scan above.
  EXPECT_TRUE(layout->buffered());

  // Counting stops one past the bound; markers after the end of the image do not count.
  EXPECT_EQ(jpegLayout(flatJpeg(16, 16, 1, 50), 10)->scans, 11);
  std::string twice = flatJpeg(16, 16, 1, 5);
  twice += twice;
  EXPECT_EQ(jpegLayout(twice, 1000)->scans, 5);
  // A file cut short counts what it holds; one without a frame header before its scan is none.
  const std::string whole = flatJpeg(16, 16, 1, 5);
  EXPECT_EQ(jpegLayout(whole.substr(0, whole.size() - 2), 1000)->scans, 5);
  EXPECT_FALSE(jpegLayout(std::string_view("\xff\xd8\xff\xda\x00\x02", 6), 1000));
  // Bytes that are not a JPEG at all give no layout.
  EXPECT_FALSE(jpegLayout("not a jpeg", 1000));
}

}  // namespace
}  // namespace messagesd
