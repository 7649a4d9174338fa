// Threads a decoder is refused: where its bound counts its user's other tasks, the room it started
// with may be taken by the time it reads. It reads every kind with the threads it holds from its
// start (phone photos laid out as grids of HEVC tiles among them); a failure for a thread refused
// it for room another process took is not held against the file, one for room its own threads
// took is, and a lent thread that ends as a thread would ends its decoder, not held against the
// file; an album of phone photos read at once gives every picture, in every confinement, with the
// server run as an ordinary user and as root, and so do phone photos whatever stack limit the
// server was started with.
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include "attachments/attachment_reader.h"
#include "decoder/confinement.h"
#include "decoder/decoders.h"
#include "decoder/landlock.h"
#include "decoder/sandbox.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/confinement_modes.h"
#include "tests/support/grid_heic.h"
#include "tests/support/room_taker.h"
#include "tests/support/served_chat.h"
#include "tests/support/socket_client.h"

namespace messagesd {
namespace {

using nlohmann::json;
using testing::Mode;
using testing_support::attachmentRef;
using testing_support::TempDir;

// A 12-megapixel picture, 4032 by 3024, as a current phone takes it.
vips::VImage phonePicture() {
  const vips::VImage xy = vips::VImage::xyz(4032, 3024);
  return ((xy[0] * 0.05).sin() * (xy[1] * 0.04).cos() * 60 + 128)
      .bandjoin({xy[0] * (255.0 / 4032), xy[1] * (255.0 / 3024)})
      .cast(VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// The picture as a current phone saves it: 48 HEVC tiles of 512 in a grid. Written once (its tiles
// take seconds to encode), copied where a test wants it.
const std::string& gridPhoto() {
  static const TempDir dir;
  static const std::string path = [] {
    const std::string file = dir.file("IMG_0001.heic");
    testing_support::writeGridHeic(phonePicture(), file, 512, 50);
    return file;
  }();
  return path;
}

// The confinement `mode` names; none where this machine cannot confine decoders so.
std::optional<Confinement> confinementOf(Mode mode) {
  switch (mode) {
    case Mode::namespaces: {
      Confinement detected = Confinement::detect(ZELK_LINK_DECODER);
      if (detected.kind() != Confinement::Kind::namespaces) return std::nullopt;
      return detected;
    }
    case Mode::landlock:
      if (landlockAbi() == 0) return std::nullopt;
      return Confinement::landlockOnly("a test of Landlock");
    case Mode::filterAlone: break;
  }
  return Confinement::filterOnly("a test of the filter alone");
}

// Decoders of `program`, confined as `mode` says, keeping `spares` spares; none where this machine
// cannot confine them so.
std::shared_ptr<Decoders> decodersIn(Mode mode, const std::string& program, int spares = 1) {
  const std::optional<Confinement> confinement = confinementOf(mode);
  if (!confinement) return nullptr;
  return std::make_shared<Decoders>(std::make_shared<DecoderPool>(DecoderPool::Options{
      .program = program, .linkProgram = ZELK_LINK_DECODER, .confinement = confinement, .spares = spares}));
}

// The lines the pool's log says of failed reads, from now on.
class FailureLines {
 public:
  explicit FailureLines(DecoderPool& pool) {
    pool.setLog([this](const std::string& line) {
      std::lock_guard<std::mutex> hold(lock_);
      if (line.starts_with("a decoder failed")) lines_.push_back(line);
    });
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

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

// A decoder that holds no thread, whose user's other process took the room its bound left it once
// it had started: the thread its libraries ask for has nothing to stand in for it, and it ends
// saying so. Nothing of the file's doing: the photo is read again in a decoder started since, whose
// bound counts that process and leaves it room, and gives its picture; the log says once why the
// first failed.
TEST(ThreadRefusalTest, AReadRefusedAThreadForRoomAnotherProcessTookIsReadAgainAndNotHeldAgainstTheFile) {
  const Confinement confinement = Confinement::filterOnly("a test of room taken");
  const auto decoders = std::make_shared<Decoders>(std::make_shared<DecoderPool>(
      DecoderPool::Options{.program = ZELK_THREADLESS_DECODER, .linkProgram = ZELK_LINK_DECODER,
                           .confinement = confinement, .spares = 0}));
  FailureLines failures(decoders->pool());
  // The decoder that reads first, started while its user had room; kept for the photo's sender.
  ASSERT_TRUE(decoders->pool().acquire(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  ASSERT_EQ(decoders->pool().started(), 1u);
  // Every decoder's bound leaves it a few dozen tasks beside those its user had as it started.
  const testing::RoomTaker taker(confinement.user(), 2 * static_cast<int>(kDecoderLimits.threads));
  const AttachmentReader reader(nullptr, decoders);
  const json got =
      reader.read(attachmentRef(gridPhoto(), "image", "IMG_0001.heic", "image/heic"), std::nullopt);
  ASSERT_EQ(got.value("images", json::array()).size(), 1u) << got.dump().substr(0, 300);
  EXPECT_EQ(decoders->pool().started(), 2u);
  const std::vector<std::string> lines = failures.take();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("a decoder failed to read an image: it exited with status 75, refused a thread, after "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("; not held against the file: read again in another decoder"), std::string::npos)
      << lines[0];
}

struct ThreadEndCase {
  const char* attack;  // what the hostile document has its decoder do (hostile_decoder.cc)
  Mode mode;
  const char* said;  // how the log says its decoder ended
  bool remembered;   // whether the document is held against it
};

void PrintTo(const ThreadEndCase& c, std::ostream* out) { *out << c.attack << " " << testing::modeName(c.mode); }

class ThreadEndTest : public ::testing::TestWithParam<ThreadEndCase> {};

// A decoder whose own threads, started as a library the file drives starts them, fill its bound
// failed on the file, as one the watch ends for its threads: it is remembered, and a later read
// answers at once; so did one that had no room left in its address space for a new thread's stack. A held thread lent to a routine that ends as a thread would (pthread_exit, a
// cancel) could stand in for nothing more: its decoder ends at once, as nothing of the file's
// doing, and no join waits for ever.
TEST_P(ThreadEndTest, ADecodersEndIsHeldAgainstTheFileOnlyWhenItsOwnThreadsBroughtItOn) {
  const ThreadEndCase c = GetParam();
  if (std::string(c.attack) == "spent" && !memoryLimitEnforced())
    GTEST_SKIP() << "this build leaves out the memory limit";
  // No spare: one started beside the decoder would take some of the room its user has.
  const std::shared_ptr<Decoders> decoders = decodersIn(c.mode, ZELK_HOSTILE_DECODER, 0);
  if (!decoders) GTEST_SKIP() << "this machine does not confine decoders so";
  FailureLines failures(decoders->pool());
  TempDir dir;
  const AttachmentRef document = attachmentRef(
      dir.write("notes.rtf", json{{"attack", c.attack}}.dump()), "document", "notes.rtf", "text/rtf");
  const AttachmentReader reader(nullptr, decoders);
  const uint64_t decodersPerRead = c.remembered ? 1 : 2;
  for (int read = 0; read < 2; ++read) {
    EXPECT_EQ(reader.read(document, std::nullopt).value("note", ""), "Couldn't read this document's text.") << read;
    // A remembered document starts no decoder again.
    EXPECT_EQ(decoders->pool().started(), c.remembered ? 1 : decodersPerRead * (read + 1)) << read;
  }
  const std::vector<std::string> lines = failures.take();
  ASSERT_EQ(lines.size(), c.remembered ? 1u : 4u) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(std::string("a decoder failed to read a document: ") + c.said + ", after "),
              std::string::npos)
        << lines[i];
    const char* verdict = c.remembered ? "; the file is remembered"
                          : i % 2 == 0 ? "; not held against the file: read again in another decoder"
                                       : "; not held against the file";
    EXPECT_TRUE(lines[i].ends_with(verdict)) << lines[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ThreadEndTest,
    ::testing::Values(
        ThreadEndCase{"crowd", Mode::namespaces, "it exited with status 76, refused a thread: its own filled its bound",
                      true},
        ThreadEndCase{"crowd", Mode::filterAlone,
                      "it exited with status 76, refused a thread: its own filled its bound", true},
        ThreadEndCase{"spent", Mode::filterAlone,
                      "it exited with status 77, refused a thread: no room for its stack", true},
        ThreadEndCase{"lent-exit", Mode::filterAlone, "it exited with status 78, a lent thread ended", false},
        ThreadEndCase{"lent-cancel", Mode::filterAlone, "it exited with status 78, a lent thread ended", false}),
    [](const ::testing::TestParamInfo<ThreadEndCase>& info) {
      std::string name;
      for (const char* p = info.param.attack; *p != '\0'; ++p) {
        if (*p != '-') name += name.empty() || p[-1] == '-' ? static_cast<char>(std::toupper(*p)) : *p;
      }
      return name + testing::modeTitle(info.param.mode);
    });

class StackLimitTest : public ::testing::TestWithParam<Mode> {};

// A server started under a large soft stack limit (a shell profile's `ulimit -s 65536`, a unit's
// LimitSTACK=): the C library would give each of its decoders' threads a stack that large, and the
// threads a decoder holds would take most of its address space. Phone photos, a JPEG and a grid
// HEIC, give their pictures all the same.
TEST_P(StackLimitTest, PhonePhotosGiveTheirPicturesFromAServerUnderALargeStackLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root, to start the server as root";
  testing::ServedChat chat(testing::ServerUser::root);
  const std::string jpeg = chat.file("IMG_0002.jpg");
  phonePicture().jpegsave(jpeg.c_str(), vips::VImage::option()->set("Q", 90));
  const std::string heic = chat.file("IMG_0003.heic");
  std::filesystem::copy_file(gridPhoto(), heic);
  const int64_t photos[] = {chat.attachFile(jpeg, "image/jpeg", "public.jpeg"),
                            chat.attachFile(heic, "image/heic", "public.heic")};
  const std::unique_ptr<testing::RunningProgram> server =
      chat.start(GetParam(), {"/usr/bin/prlimit", "--stack=" + std::to_string(64 << 20) + ":", "--"});
  const std::string confinement = chat.confinement();
  if (GetParam() == Mode::namespaces && confinement != "namespaces")
    GTEST_SKIP() << "this machine makes no namespaces for the server's user";
  if (GetParam() == Mode::landlock && confinement == "filter") GTEST_SKIP() << "this kernel offers no Landlock";
  std::vector<json> requests;
  for (int64_t id : photos) requests.push_back({{"id", id}, {"op", "attachment.read"}, {"args", {{"messageId", id}}}});
  const json answers = chat.ask(requests);
  ASSERT_TRUE(answers.is_array()) << server->stderrText(std::chrono::milliseconds(0));
  ASSERT_EQ(answers.size(), 2u);
  for (const json& a : answers) {
    const json images = a["result"].value("images", json::array());
    ASSERT_EQ(images.size(), 1u) << a.dump().substr(0, 300) << "\n" << server->stderrText(std::chrono::milliseconds(0));
    EXPECT_EQ(images[0].value("originalWidth", 0), 4032);
  }
}

INSTANTIATE_TEST_SUITE_P(Confinements, StackLimitTest, ::testing::Values(Mode::namespaces, Mode::landlock),
                         [](const ::testing::TestParamInfo<Mode>& info) { return testing::modeTitle(info.param); });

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
