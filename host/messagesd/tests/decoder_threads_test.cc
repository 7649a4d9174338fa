// Threads a decoder is refused: where its bound counts its user's other tasks, the room it started
// with may be taken by the time it reads. It reads every kind with the threads it holds from its
// start (phone photos laid out as grids of HEVC tiles among them), a failure for a thread the
// kernel refused it is not held against the file, and an album of phone photos read at once gives
// every picture, in every confinement, with the server run as an ordinary user and as root.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include "attachments/attachment_reader.h"
#include "decoder/confinement.h"
#include "decoder/decoders.h"
#include "decoder/landlock.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/confinement_modes.h"
#include "tests/support/grid_heic.h"
#include "tests/support/served_chat.h"
#include "tests/support/socket_client.h"

namespace messagesd {
namespace {

using nlohmann::json;
using testing::Mode;
using testing_support::attachmentRef;
using testing_support::TempDir;

// A 12-megapixel photo as a current phone saves it: 48 HEVC tiles of 512 in a grid. Written once
// (its tiles take seconds to encode), copied where a test wants it.
const std::string& gridPhoto() {
  static const TempDir dir;
  static const std::string path = [] {
    const vips::VImage xy = vips::VImage::xyz(4032, 3024);
    const vips::VImage picture = ((xy[0] * 0.05).sin() * (xy[1] * 0.04).cos() * 60 + 128)
                                     .bandjoin({xy[0] * (255.0 / 4032), xy[1] * (255.0 / 3024)})
                                     .cast(VIPS_FORMAT_UCHAR)
                                     .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const std::string file = dir.file("IMG_0001.heic");
    testing_support::writeGridHeic(picture, file, 512, 50);
    return file;
  }();
  return path;
}

// Decoders of `program`, confined as `mode` says; none where this machine cannot confine them so.
std::shared_ptr<Decoders> decodersIn(Mode mode, const std::string& program) {
  std::optional<Confinement> confinement;
  switch (mode) {
    case Mode::namespaces:
      confinement = Confinement::detect(ZELK_LINK_DECODER);
      if (confinement->kind() != Confinement::Kind::namespaces) return nullptr;
      break;
    case Mode::landlock:
      if (landlockAbi() == 0) return nullptr;
      confinement = Confinement::landlockOnly("a test of Landlock");
      break;
    case Mode::filterAlone: confinement = Confinement::filterOnly("a test of the filter alone"); break;
  }
  return std::make_shared<Decoders>(std::make_shared<DecoderPool>(
      DecoderPool::Options{.program = program, .linkProgram = ZELK_LINK_DECODER, .confinement = confinement}));
}

class RoomlessDecoderTest : public ::testing::TestWithParam<Mode> {};

// A decoder the kernel refuses every thread past those it holds: a grid photo, an AVIF picture, a
// video's frame and a PDF's pages all give their pictures, each library lent the threads it asks
// for, and again in the same decoder, whose picture library keeps the threads it was lent.
TEST_P(RoomlessDecoderTest, EveryKindIsReadWithTheThreadsItHolds) {
  const std::shared_ptr<Decoders> decoders = decodersIn(GetParam(), ZELK_ROOMLESS_DECODER);
  if (!decoders) GTEST_SKIP() << "this machine does not confine decoders so";
  TempDir dir;
  const std::string video = dir.file("clip.mp4");
  ASSERT_TRUE(testing_support::runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=640x480:rate=10:duration=2", "-c:v",
                                          "mpeg4", "-q:v", "4", video}));
  const std::string pdf =
      dir.write("scan.pdf", testing_support::makePdf({{.lines = {}, .drawBox = true}, {.lines = {}, .drawBox = true}}));
  // AVIF, whose AV1 decoder would start a thread for each CPU.
  const std::string avif = dir.file("photo.avif");
  const vips::VImage xy = vips::VImage::xyz(2000, 1500).cast(VIPS_FORMAT_UCHAR);
  xy.bandjoin(xy[0])
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .heifsave(avif.c_str(), vips::VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1));
  const AttachmentReader reader(nullptr, decoders);
  const struct {
    AttachmentRef ref;
    size_t images;
  } cases[] = {
      {attachmentRef(gridPhoto(), "image", "IMG_0001.heic", "image/heic"), 1},
      {attachmentRef(video, "video", "clip.mp4", "video/mp4"), 1},
      {attachmentRef(pdf, "pdf", "scan.pdf", "application/pdf"), 2},
      {attachmentRef(avif, "image", "photo.avif", "image/avif"), 1},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      const json got = reader.read(c.ref, std::nullopt);
      ASSERT_EQ(got.value("images", json::array()).size(), c.images)
          << c.ref.name << ", round " << round << ": " << got.dump().substr(0, 300);
      if (c.ref.name == "IMG_0001.heic") {
        EXPECT_EQ(got["images"][0].value("originalWidth", 0), 4032);
      }
    }
  }
  // One decoder read them all: none failed for want of a thread and was read again.
  EXPECT_EQ(decoders->pool().started(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Confinements, RoomlessDecoderTest,
                         ::testing::Values(Mode::namespaces, Mode::landlock, Mode::filterAlone),
                         [](const ::testing::TestParamInfo<Mode>& info) { return testing::modeTitle(info.param); });

// A decoder that holds no thread and is refused every new one: the thread its libraries ask for
// has nothing to stand in for it, and it ends saying so. Nothing of the file's doing: the photo is
// read again once in another decoder, the log says why each failed, and a later read of it is
// tried afresh rather than answered from a remembered failure.
TEST(ThreadRefusalTest, AReadFailedForARefusedThreadIsReadAgainAndNotHeldAgainstTheFile) {
  const std::shared_ptr<Decoders> decoders = decodersIn(Mode::filterAlone, ZELK_THREADLESS_DECODER);
  std::vector<std::string> lines;
  std::mutex lock;
  decoders->pool().setLog([&](const std::string& line) {
    std::lock_guard<std::mutex> hold(lock);
    if (line.starts_with("a decoder failed")) lines.push_back(line);
  });
  const AttachmentReader reader(nullptr, decoders);
  const AttachmentRef photo = attachmentRef(gridPhoto(), "image", "IMG_0001.heic", "image/heic");
  for (int read = 0; read < 2; ++read) {
    const uint64_t started = decoders->pool().started();
    EXPECT_EQ(reader.read(photo, std::nullopt).value("note", ""), "Couldn't decode this image.") << read;
    // Two decoders a read: the one refused a thread, and the one it was read again in.
    EXPECT_EQ(decoders->pool().started(), started + 2) << read;
  }
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("a decoder failed to read an image: it exited with status 75, refused a thread, after "),
              std::string::npos)
        << lines[i];
    EXPECT_NE(lines[i].find(i % 2 == 0 ? "; not held against the file: read again in another decoder"
                                       : "; not held against the file"),
              std::string::npos)
        << lines[i];
  }
}

struct AlbumCase {
  Mode mode;
  testing::ServerUser user;
};

class AlbumTest : public ::testing::TestWithParam<AlbumCase> {};

// Ten phone photos of one chat read at once, each by a client of its own, as an album opened in
// full: every one gives its picture, in each confinement, whether the server runs as an ordinary
// user (its decoders' bound counting that user's other tasks too) or as root.
TEST_P(AlbumTest, TenPhonePhotosReadAtOnceAllGiveTheirPictures) {
  const AlbumCase c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root, to start the server as root and as nobody";
  testing::ServedChat chat(c.user);
  std::vector<int64_t> photos;
  for (int i = 0; i < 10; ++i) {
    const std::string path = chat.file("IMG_00" + std::to_string(10 + i) + ".heic");
    std::filesystem::copy_file(gridPhoto(), path);
    photos.push_back(chat.attachFile(path, "image/heic", "public.heic"));
  }
  const std::unique_ptr<testing::RunningProgram> server = chat.start(c.mode);
  const std::string confinement = chat.confinement();
  if (c.mode == Mode::namespaces && confinement != "namespaces")
    GTEST_SKIP() << "this machine makes no namespaces for the server's user";
  if (c.mode == Mode::landlock && confinement == "filter") GTEST_SKIP() << "this kernel offers no Landlock";
  ASSERT_EQ(confinement, testing::modeName(c.mode)) << server->stderrText(std::chrono::milliseconds(0));

  std::vector<json> requests;
  for (int64_t id : photos) requests.push_back({{"id", id}, {"op", "attachment.read"}, {"args", {{"messageId", id}}}});
  const json answers = chat.askAtOnce(requests);
  ASSERT_TRUE(answers.is_array()) << server->stderrText(std::chrono::milliseconds(0));
  ASSERT_EQ(answers.size(), photos.size());
  for (const json& a : answers) {
    const json images = a["result"].value("images", json::array());
    ASSERT_EQ(images.size(), 1u) << a.dump().substr(0, 300) << "\n" << server->stderrText(std::chrono::milliseconds(0));
    EXPECT_EQ(images[0].value("originalWidth", 0), 4032);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, AlbumTest,
                         ::testing::Values(AlbumCase{Mode::namespaces, testing::ServerUser::root},
                                           AlbumCase{Mode::namespaces, testing::ServerUser::nobody},
                                           AlbumCase{Mode::landlock, testing::ServerUser::root},
                                           AlbumCase{Mode::landlock, testing::ServerUser::nobody},
                                           AlbumCase{Mode::filterAlone, testing::ServerUser::root},
                                           AlbumCase{Mode::filterAlone, testing::ServerUser::nobody}),
                         [](const ::testing::TestParamInfo<AlbumCase>& info) {
                           return std::string(testing::modeTitle(info.param.mode)) +
                                  (info.param.user == testing::ServerUser::root ? "_Root" : "_Nobody");
                         });

}  // namespace
}  // namespace messagesd
