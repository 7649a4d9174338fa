// The way from a frame's RGBA rows to the encoder: the stripe encoder converts them into the
// session's 4:2:0 planes in one pass, the session hands those planes to the library as they
// are, and what comes out decodes to the source's colours.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/stripe_encoder.h"
#include "platform/encoder_backend.h"
#include "platform/pixels.h"
#include "tests/support/decoder.h"
#include "tests/support/forwarding_backend.h"
#include "tests/support/test_picture.h"

namespace lumend {
namespace {

using testing::TestPicture;

// One picture as the library got it.
struct Handed {
  const uint8_t* planes[3];
  int strides[2];
  Bytes y, u, v;
};

// The real library, recording each picture it is handed.
class RecordingBackend final : public testing::ForwardingBackend {
 public:
  RecordingBackend(Codec codec, std::mutex& lock, std::vector<Handed>& handed)
      : ForwardingBackend(makeBackend(codec)), lock_(lock), handed_(handed) {}
  int32_t open(const EncoderSettings& settings) override {
    width_ = settings.width;
    height_ = settings.height;
    return ForwardingBackend::open(settings);
  }
  int32_t encode(const I420Picture* picture, int64_t ptsUs, bool idr, int forceQp,
                 BackendOutput* out) override {
    if (picture) {
      Handed h{{picture->y, picture->u, picture->v},
               {picture->yStride, picture->uvStride},
               {},
               {},
               {}};
      const auto plane = [](const uint8_t* p, int stride, int width, int rows) {
        Bytes bytes;
        for (int r = 0; r < rows; ++r) {
          bytes.insert(bytes.end(), p + r * stride, p + r * stride + width);
        }
        return bytes;
      };
      h.y = plane(picture->y, picture->yStride, width_, height_);
      h.u = plane(picture->u, picture->uvStride, width_ / 2, height_ / 2);
      h.v = plane(picture->v, picture->uvStride, width_ / 2, height_ / 2);
      std::lock_guard<std::mutex> guard(lock_);
      handed_.push_back(std::move(h));
    }
    return ForwardingBackend::encode(picture, ptsUs, idr, forceQp, out);
  }

 private:
  std::mutex& lock_;
  std::vector<Handed>& handed_;
  int width_ = 0, height_ = 0;
};

// Software sessions over recording libraries, noting the pixel format each was asked for.
struct Recorder final : SessionFactory {
  std::mutex lock;
  std::vector<Handed> handed;
  std::vector<PixelFormat> formats;
  std::unique_ptr<SessionFactory> inner = makeSoftwareSessionFactory(
      [this](Codec codec) { return std::make_unique<RecordingBackend>(codec, lock, handed); });

  SessionResult create(const SessionRequest& request, SessionOutput output) override {
    {
      std::lock_guard<std::mutex> guard(lock);
      formats.push_back(request.pixelFormat);
    }
    return inner->create(request, std::move(output));
  }
  std::vector<Handed> taken() {
    std::lock_guard<std::mutex> guard(lock);
    return handed;
  }
};

// `rows` rows of `picture` from `top` on, as the planes the two former passes made of them:
// RGBA to BGRA, then BGRA to 4:2:0.
struct Planes {
  Bytes y, u, v;
};
Planes twoPasses(const TestPicture& picture, int top, int rows) {
  const int w = picture.width;
  Bytes bgra(static_cast<size_t>(w) * rows * 4);
  rgbaToBgra(&picture.rgba[static_cast<size_t>(top) * w * 4], w * 4, bgra.data(), w * 4, w, rows);
  Planes p{Bytes(static_cast<size_t>(w) * rows), Bytes(static_cast<size_t>(w / 2) * (rows / 2)),
           Bytes(static_cast<size_t>(w / 2) * (rows / 2))};
  bgraToI420(bgra.data(), w * 4, p.y.data(), w, p.u.data(), w / 2, p.v.data(), w / 2, w, rows);
  return p;
}

// The frame's memory top-down, or bottom-up (bottom row first).
struct Memory {
  Bytes bytes;
  SourceFrame frame;
  Memory(const TestPicture& picture, bool bottomUp, uint64_t pts) : bytes(picture.rgba) {
    const size_t row = static_cast<size_t>(picture.width) * 4;
    if (bottomUp) {
      for (int y = 0; y < picture.height; ++y) {
        std::copy_n(&picture.rgba[row * y], row, &bytes[row * (picture.height - 1 - y)]);
      }
    }
    frame = SourceFrame{bytes.data(), picture.width, picture.height, picture.width * 4,
                        bottomUp, pts, false};
  }
};

std::shared_ptr<StripeEncoder> makeEncoder(const Stripe& stripe, int width, int height,
                                           Codec codec, SessionFactory& sessions,
                                           StripeOutput output = nullptr) {
  EncoderConfig config;
  config.codec = codec;
  if (!output) {
    output = [](StripeEncoder&, uint8_t, uint64_t, std::span<const uint8_t>,
                const std::optional<StripeState>&) {};
  }
  return StripeEncoder::make(stripe, width, height, config, nullptr, std::move(output), sessions,
                             SystemClock::instance(), nullptr);
}

// The stripe encoder asks for 4:2:0 buffers, and the library gets exactly the planes the
// former BGRA detour gave it, whichever way the memory runs, for stripes of one block of
// rows and of several, with chroma planes of an odd width (45) and of an odd number of
// rows (17).
TEST(StripePlanes, LibraryGetsThePlanesOfTheFormerTwoPasses) {
  struct Case {
    int width, height;
    Stripe stripe;
  } const cases[] = {{90, 98, {1, 64, 34}}, {90, 300, {0, 0, 160}}, {64, 300, {1, 160, 140}},
                     {1080, 592, {0, 0, 592}}};
  for (const Case& c : cases) {
    for (bool bottomUp : {false, true}) {
      SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.stripe.height) +
                   (bottomUp ? " bottom-up" : " top-down"));
      Recorder recorder;
      auto encoder = makeEncoder(c.stripe, c.width, c.height, Codec::h264, recorder);
      ASSERT_NE(encoder, nullptr);
      const TestPicture picture(c.width, c.height, 3);
      const Memory memory(picture, bottomUp, 1);
      ASSERT_TRUE(encoder->encode(memory.frame, FrameParams{1000, 0, 0, false, false}));
      encoder->flush();
      // Buffers of 4:2:0 planes, so the stripe's copy is the conversion.
      EXPECT_EQ(recorder.formats, std::vector<PixelFormat>{PixelFormat::i420});
      const auto handed = recorder.taken();
      ASSERT_EQ(handed.size(), 1u);
      const Planes want = twoPasses(picture, c.stripe.y, c.stripe.height);
      EXPECT_TRUE(handed[0].y == want.y);
      EXPECT_TRUE(handed[0].u == want.u);
      EXPECT_TRUE(handed[0].v == want.v);
    }
  }
}

// A session asked for 4:2:0 buffers hands the library the buffer's own planes: no copy and
// no conversion of ours comes between the caller's pass and the library's.
TEST(StripePlanes, SessionHandsItsBuffersPlanesToTheLibrary) {
  for (Codec codec : {Codec::h264, Codec::hevc}) {
    SCOPED_TRACE(codecText(codec));
    Recorder recorder;
    SessionRequest request{codec, 90, 34, false, 1, PixelFormat::i420};
    SessionResult made = recorder.create(request, [](int32_t, const EncodedSample*) {});
    ASSERT_EQ(made.status, SessionStatus::ok);
    ASSERT_EQ(made.session->prepare(), SessionStatus::ok);
    auto buffer = made.session->pixelBufferPool()->take();
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(buffer->format(), PixelFormat::i420);
    const PixelPlanes planes = buffer->planes();
    EXPECT_EQ(planes.stride[0], 90);
    EXPECT_EQ(planes.stride[1], 45);
    EXPECT_EQ(planes.stride[2], 45);
    for (int p = 0; p < 3; ++p) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(planes.data[p]) % 64, 0u) << "plane " << p;
      std::fill_n(planes.data[p], planes.stride[p] * (p == 0 ? 34 : 17), uint8_t(60 + 50 * p));
    }
    ASSERT_EQ(made.session->encode(buffer, 5, true), SessionStatus::ok);
    ASSERT_EQ(made.session->completeFrames(), SessionStatus::ok);
    const auto handed = recorder.taken();
    ASSERT_EQ(handed.size(), 1u);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(handed[0].planes[p], planes.data[p]) << "plane " << p;
    EXPECT_EQ(handed[0].strides[0], 90);
    EXPECT_EQ(handed[0].strides[1], 45);
    EXPECT_EQ(handed[0].y, Bytes(90 * 34, 60));
    EXPECT_EQ(handed[0].u, Bytes(45 * 17, 110));
    EXPECT_EQ(handed[0].v, Bytes(45 * 17, 160));
  }
}

// A session of the former kind still takes BGRA buffers and converts them itself.
TEST(StripePlanes, BgraSessionsConvertTheirBuffers) {
  Recorder recorder;
  SessionResult made = recorder.create(SessionRequest{Codec::h264, 90, 34, false, 1},
                                                 [](int32_t, const EncodedSample*) {});
  ASSERT_EQ(made.status, SessionStatus::ok);
  auto buffer = made.session->pixelBufferPool()->take();
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(buffer->format(), PixelFormat::bgra);
  const TestPicture picture(90, 34, 5);
  rgbaToBgra(picture.rgba.data(), 90 * 4, buffer->data(),
             static_cast<ptrdiff_t>(buffer->rowBytes()), 90, 34);
  ASSERT_EQ(made.session->encode(buffer, 5, true), SessionStatus::ok);
  ASSERT_EQ(made.session->completeFrames(), SessionStatus::ok);
  const auto handed = recorder.taken();
  ASSERT_EQ(handed.size(), 1u);
  const Planes want = twoPasses(picture, 0, 34);
  EXPECT_TRUE(handed[0].y == want.y);
  EXPECT_TRUE(handed[0].u == want.u);
  EXPECT_TRUE(handed[0].v == want.v);
}

// --- What comes out decodes to the source's colours. ---

struct ColourCase {
  Codec codec;
  int scale;
  bool bottomUp;
};

class StripeColourTest : public ::testing::TestWithParam<ColourCase> {};

// A stripe of several blocks of rows with chroma planes of an odd width, at full scale and
// at a reduced one, decoded by libavcodec: its colours are the source's (a red-blue swap or a
// misplaced chroma row would cost far more than the 35 dB asked).
TEST_P(StripeColourTest, DecodedStripeHasTheSourcesColours) {
  const ColourCase c = GetParam();
  const int width = 90, height = 300;
  const Stripe stripe{1, 160, 140};
  std::mutex lock;
  std::vector<Bytes> payloads;
  const StripeOutput output = [&](StripeEncoder&, uint8_t, uint64_t,
                                  std::span<const uint8_t> payload,
                                  const std::optional<StripeState>&) {
    std::lock_guard<std::mutex> guard(lock);
    payloads.emplace_back(payload.begin(), payload.end());
  };
  auto encoder = makeEncoder(stripe, width, height, c.codec, softwareSessionFactory(), output);
  ASSERT_NE(encoder, nullptr);
  const TestPicture picture(width, height, 40);  // its bright block inside the stripe
  const Memory memory(picture, c.bottomUp, 7);
  ASSERT_TRUE(encoder->encode(memory.frame, FrameParams{c.scale, 0, 0, false, false}));
  encoder->flush();

  const int w = scaledDim(width, c.scale), h = scaledDim(stripe.height, c.scale);
  const uint8_t* rows = &picture.rgba[static_cast<size_t>(stripe.y) * width * 4];
  Bytes want(rows, rows + static_cast<size_t>(width) * stripe.height * 4);
  if (c.scale != 1000) {
    // The box filter works on each byte of a pixel alike, whatever the channel order.
    Bytes scaled(static_cast<size_t>(w) * h * 4);
    scaleBgra(want.data(), width * 4, width, stripe.height, scaled.data(), w * 4, w, h);
    want = std::move(scaled);
  }

  std::lock_guard<std::mutex> guard(lock);
  ASSERT_EQ(payloads.size(), 1u);
  testing::AnnexBDecoder decoder(c.codec);
  auto pictures = decoder.decode(payloads[0]);
  ASSERT_TRUE(pictures.has_value());
  for (auto& p : decoder.flush()) pictures->push_back(std::move(p));
  ASSERT_EQ(pictures->size(), 1u);
  const testing::DecodedPicture& got = pictures->front();
  ASSERT_EQ(got.width, w);
  ASSERT_EQ(got.height, h);
  EXPECT_GT(testing::psnrRgb(got.rgba, want), 35.0);
}

INSTANTIATE_TEST_SUITE_P(
    Stripes, StripeColourTest,
    ::testing::Values(ColourCase{Codec::h264, 1000, false}, ColourCase{Codec::hevc, 1000, false},
                      ColourCase{Codec::h264, 1000, true}, ColourCase{Codec::hevc, 1000, true},
                      ColourCase{Codec::h264, 500, false}, ColourCase{Codec::hevc, 500, true}),
    [](const auto& info) {
      return std::string(codecText(info.param.codec)) + "_scale" +
             std::to_string(info.param.scale) + (info.param.bottomUp ? "_bottomUp" : "_topDown");
    });

}  // namespace
}  // namespace lumend
