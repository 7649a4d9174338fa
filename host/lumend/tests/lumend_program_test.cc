// Runs the built lumend program and checks its exit codes, its standard error and the record
// stream it writes, decoding every stripe's pictures with FFmpeg.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>


#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "app/options.h"
#include "platform/compression_session.h"
#include "core/stripe.h"
#include "tests/support/lumend_process.h"
#include "tests/support/record_reader.h"
#include "tests/support/test_picture.h"
#include "tests/temp_folder.h"

namespace lumend {
namespace {

using namespace std::chrono_literals;
using testing::LumendProcess;
using testing::Record;
using testing::StdinKind;
using testing::TempFolder;

// Generous: the machine may be loaded, and a bound is only there so a hang fails the test.
constexpr auto kLong = 60s;

struct Decoded {
  int pictures = 0;
  int errors = 0;
  std::vector<std::pair<int, int>> sizes;  // per picture, in decode order
};

// Decodes one stripe's pictures joined into one Annex B stream, as a player reading a stripe
// cut out of the record stream would, and counts every error the decoder can detect.
Decoded decodeStripe(Codec codec, const std::vector<const Bytes*>& payloads) {
  Decoded result;
  Bytes joined;
  for (const Bytes* payload : payloads) joined.insert(joined.end(), payload->begin(), payload->end());
  joined.resize(joined.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  const size_t length = joined.size() - AV_INPUT_BUFFER_PADDING_SIZE;

  const AVCodecID id = codec == Codec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  const AVCodec* decoder = avcodec_find_decoder(id);
  AVCodecParserContext* parser = av_parser_init(id);
  AVCodecContext* context = avcodec_alloc_context3(decoder);
  context->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
  context->thread_count = 1;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const auto receive = [&] {
    for (;;) {
      const int rc = avcodec_receive_frame(context, frame);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) {
        ++result.errors;
        return;
      }
      if (frame->decode_error_flags != 0) ++result.errors;
      ++result.pictures;
      result.sizes.emplace_back(frame->width, frame->height);
    }
  };
  const auto send = [&](AVPacket* p) {
    if (avcodec_send_packet(context, p) < 0) ++result.errors;
    receive();
  };
  if (avcodec_open2(context, decoder, nullptr) < 0) {
    ++result.errors;
  } else {
    size_t at = 0;
    // The parser is called once more with no input to give up its last picture.
    for (bool more = true; more;) {
      const bool last = at >= length;
      uint8_t* data = nullptr;
      int size = 0;
      const int used = av_parser_parse2(parser, context, &data, &size, joined.data() + at,
                                        static_cast<int>(length - at), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      at += static_cast<size_t>(std::max(used, 0));
      if (size > 0) {
        packet->data = data;
        packet->size = size;
        send(packet);
      }
      more = !(last && size == 0);
    }
    send(nullptr);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  av_parser_close(parser);
  avcodec_free_context(&context);
  return result;
}

// The whole stream, checked for the rules every reader relies on.
struct Stream {
  std::vector<Record> records;
  StreamInfo info;
  std::map<int, std::vector<const Bytes*>> pictures;  // stripe id → payloads in order
  std::map<int, std::vector<uint8_t>> flags;          // stripe id → flags in order
  std::vector<const Record*> groups;
};

Stream checkStream(const Bytes& bytes) {
  Stream s;
  const testing::ParsedStream parsed = testing::parseRecords(bytes);
  EXPECT_EQ(parsed.trailing, 0u) << "the stream ends inside a record";
  s.records = parsed.records;
  if (s.records.empty()) {
    ADD_FAILURE() << "no records";
    return s;
  }
  const Record& first = s.records.front();
  EXPECT_EQ(first.stripe, kInfoStripe);
  EXPECT_EQ(first.flags, RecordFlags::info);
  EXPECT_EQ(first.ptsUs, 0u);
  if (auto info = testing::parseInfo(first.payload)) s.info = *info;
  for (size_t i = 0; i < s.records.size(); ++i) {
    const Record& r = s.records[i];
    if (r.stripe == kInfoStripe) {
      EXPECT_EQ(r.flags, RecordFlags::info);
      continue;
    }
    if (r.stripe == kGroupStripe) {
      EXPECT_TRUE(r.flags == RecordFlags::group || r.flags == (RecordFlags::group | RecordFlags::reencode));
      const auto mask = testing::parseGroup(r.payload);
      EXPECT_TRUE(mask && *mask != 0);
      EXPECT_GE(s.info.stripes.size(), 2u) << "a group record with one stripe";
      s.groups.push_back(&r);
      continue;
    }
    EXPECT_LT(r.stripe, s.info.stripes.size());
    if (r.flags == RecordFlags::state) {
      EXPECT_TRUE(testing::parseState(r.payload));
      // A state record is always directly followed by its picture.
      EXPECT_LT(i + 1, s.records.size());
      if (i + 1 < s.records.size()) {
        EXPECT_EQ(s.records[i + 1].stripe, r.stripe) << "record " << i;
        EXPECT_EQ(s.records[i + 1].ptsUs, r.ptsUs) << "record " << i;
        EXPECT_TRUE(s.records[i + 1].flags == 0 || s.records[i + 1].flags == 3);
      }
      continue;
    }
    EXPECT_TRUE(r.flags == 0 || r.flags == (RecordFlags::config | RecordFlags::keyframe)) << int(r.flags);
    s.pictures[r.stripe].push_back(&r.payload);
    s.flags[r.stripe].push_back(r.flags);
  }
  for (const auto& [id, flags] : s.flags) EXPECT_EQ(flags.front(), 3) << "stripe " << id << " starts with a key frame";
  return s;
}

// What holds of a stream's pictures at any machine speed: each belongs to a frame whose group
// record names its stripe (with two or more stripes), and every one that arrived decodes, at
// its stripe's full size. How many arrive is another matter: the end waits only a bounded
// time for the sessions, and an overloaded session may pass frames by.
void expectGivenAndDecodable(const Stream& s, Codec codec) {
  std::map<uint64_t, uint16_t> given;  // frame pts → stripes it was submitted to
  for (const Record* g : s.groups) given[g->ptsUs] |= testing::parseGroup(g->payload).value_or(0);
  for (const Record& r : s.records) {
    if (s.info.stripes.size() < 2 || r.stripe >= kGroupStripe || (r.flags & RecordFlags::state)) continue;
    const auto frame = given.find(r.ptsUs);
    EXPECT_TRUE(frame != given.end() && (frame->second >> r.stripe & 1))
        << "stripe " << int(r.stripe) << " picture at " << r.ptsUs << " of a frame it was not given";
  }
  for (const auto& [id, pictures] : s.pictures) {
    const Decoded d = decodeStripe(codec, pictures);
    EXPECT_EQ(d.errors, 0) << "stripe " << id;
    EXPECT_EQ(d.pictures, static_cast<int>(pictures.size())) << "stripe " << id;
    for (const auto& size : d.sizes) EXPECT_EQ(size, std::make_pair(s.info.width, s.info.stripes.at(id).height));
  }
}

// Records after the first `from`.
std::vector<Record> recordsSince(const Bytes& out, size_t from) {
  std::vector<Record> r = testing::parseRecords(out).records;
  return std::vector<Record>(r.begin() + static_cast<ptrdiff_t>(std::min(from, r.size())), r.end());
}

size_t recordCount(const Bytes& out) { return testing::parseRecords(out).records.size(); }

// For each stripe id, how many group records name it: the pictures submitted to its session.
std::map<int, size_t> submittedPictures(const Stream& s) {
  std::map<int, size_t> named;
  for (const Stripe& stripe : s.info.stripes) named[stripe.id] = 0;
  for (const Record* g : s.groups) {
    const uint16_t mask = testing::parseGroup(g->payload).value_or(0);
    for (int id = 0; id < 16; ++id) {
      if (mask & (1u << id)) ++named[id];
    }
  }
  return named;
}

std::vector<std::string> patternArgs(std::vector<std::string> more) {
  std::vector<std::string> args = {"--source", "test-pattern", "--size", "320x240"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

int exitCodeOf(std::optional<int> status) {
  if (!status) return -1000;
  if (WIFSIGNALED(*status)) return -WTERMSIG(*status);
  return WEXITSTATUS(*status);
}

// Polls `condition` until it holds; false only when it still does not after kLong, which
// turns a hang into a failure.
bool waitUntil(const std::function<bool()>& condition) {
  for (const auto deadline = std::chrono::steady_clock::now() + kLong; !condition();) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Bytes waiting in the pipe that `fd` is either end of.
int bytesQueued(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

TEST(LumendProgram, RunsThatEndByThemselvesGiveTheirExitCodeAndExactTexts) {
  const std::string usage(kUsage);
  TempFolder folder;
  const std::string shot = folder.path() / "shot.png", fifo = folder.path() / "fifo.png";
  // Every row a different grey, so any scroll changes the band's pixels.
  ASSERT_TRUE(testing::writePng(shot, 320, 240, testing::rowNumbered(320, 240)));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto cantRead = [](const std::string& path) { return "lumend: can't read " + path + " as a 320x240 image\n"; };
  struct Case {
    std::vector<std::string> args;
    StdinKind stdinKind;
    int exitCode;
    std::string out, err;
  };
  std::vector<Case> cases = {
      {{"--source", "foo", "--help"}, StdinKind::pipe, 0, usage + "\n", ""},
      {{"--stats", "--stats"}, StdinKind::pipe, 2, "", "unknown arguments: [\"--stats\"]\n" + usage + "\n"},
      {{"--source"}, StdinKind::pipe, 2, "", "--source needs a value\n"},
      {{"--source", "foo"}, StdinKind::pipe, 2, "", usage},
      // With standard input already at its end, the reader must not get to exit 0 first.
      {{"--source", "foo"}, StdinKind::devNull, 2, "", usage},
      {patternArgs({"--page", "/nonexistent/shot.png"}), StdinKind::devNull, 2, "", cantRead("/nonexistent/shot.png")},
      {patternArgs({"--page", "/nonexistent/shot.png:1:2"}), StdinKind::pipe, 2, "", cantRead("/nonexistent/shot.png")},
      // A FIFO would hold start-up until some writer came; neither it nor a folder is an image.
      {patternArgs({"--page", fifo}), StdinKind::pipe, 2, "", cantRead(fifo)},
      {patternArgs({"--page", fifo + ":1:2"}), StdinKind::pipe, 2, "", cantRead(fifo)},
      {patternArgs({"--page", folder.path()}), StdinKind::pipe, 2, "", cantRead(folder.path())},
      // A negative frame count makes no frame.
      {patternArgs({"--frames", "-1"}), StdinKind::pipe, 0, "", ""},
      // Larger than the encoders take: refused before the pattern is drawn.
      {{"--source", "test-pattern", "--size", "8192x8192"}, StdinKind::pipe, 2, "",
       "lumend: --size needs a width and height from 1 up to 139264 blocks of 16x16 pixels in all\n"},
  };
  // Band ends anywhere in the 64-bit range are kept inside the frame; they never end the run.
  for (const char* band : {":1:-9223372036854775808", ":100:-9223372036854775808",
                           ":9223372036854775807:-9223372036854775808", ":-9223372036854775808:9223372036854775807",
                           ":9223372036854775807:9223372036854775807"}) {
    cases.push_back({patternArgs({"--page", shot + band, "--frames", "2", "--fps", "120", "--null"}), StdinKind::pipe,
                     0, "", ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    LumendProcess p(LUMEND_BINARY, c.args, c.stdinKind);
    EXPECT_EQ(exitCodeOf(p.wait(kLong)), c.exitCode);
    const Bytes out = p.out();
    EXPECT_EQ(std::string(out.begin(), out.end()), c.out);
    EXPECT_EQ(p.err(), c.err);
  }
}

TEST(LumendProgram, FramesThenEndsInOrderWithADecodableStream) {
  struct Case {
    std::vector<std::string> extra;
    Codec codec;
    size_t stripes;
  } const cases[] = {
      {{"--stripes", "4"}, Codec::h264, 4},
      {{"--stripes", "3", "--hevc"}, Codec::hevc, 3},
      {{"--hevc", "--codec", "h264"}, Codec::h264, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = patternArgs({"--frames", "12", "--fps", "120", "--no-skip"});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto start = std::chrono::steady_clock::now();
    LumendProcess p(LUMEND_BINARY, args);
    ASSERT_EQ(exitCodeOf(p.wait(kLong)), 0) << p.err();
    // 12 passes at 120 fps take 100 ms; the pause before the end adds 200 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
    EXPECT_EQ(p.err(), "");

    const Stream s = checkStream(p.out());
    EXPECT_EQ(s.info.codec, c.codec);
    EXPECT_EQ(s.info.width, 320);
    EXPECT_EQ(s.info.height, 240);
    EXPECT_EQ(s.info.stripes, stripeLayout(240, static_cast<int>(c.stripes)));
    // Every pass hands over a frame (scrolling changes every pass) and the first goes to every
    // stripe; how many pictures come out before the end depends on the machine.
    if (c.stripes > 1) {
      ASSERT_GE(s.groups.size(), 1u);
      const uint16_t all = static_cast<uint16_t>((1u << c.stripes) - 1);
      EXPECT_EQ(testing::parseGroup(s.groups[0]->payload), all);
      for (const Record* g : s.groups)
        EXPECT_EQ(testing::parseGroup(g->payload).value_or(0) & ~all, 0) << "a stripe the layout does not have";
    } else {
      EXPECT_TRUE(s.groups.empty());
    }
    for (const auto& [id, pictures] : s.pictures) EXPECT_LE(pictures.size(), 12u) << "stripe " << id;
    expectGivenAndDecodable(s, c.codec);
  }
}

// A source faster than the encoder does not make the end lose what it queued: each session
// holds at most a few pictures, so the flush at the end has at most those to complete, and
// every picture that reaches the stream is whole. On a machine that keeps up nothing is lost.
TEST(LumendProgram, AtTheEndEachStripeLosesAtMostWhatItsSessionHolds) {
  struct Case {
    std::vector<std::string> args;
    Codec codec;
    size_t lostAtMost;
  } const cases[] = {
      {{"--size", "320x240", "--stripes", "4", "--frames", "15", "--fps", "30"}, Codec::h264, 0},
      // Far more frames a second than hevc at this size encodes, even on a fast machine.
      {{"--size", "480x960", "--hevc", "--stripes", "4", "--frames", "240", "--fps", "480"},
       Codec::hevc, kPixelBuffersPerSession},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--source", "test-pattern", "--no-skip"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    LumendProcess p(LUMEND_BINARY, args);
    ASSERT_EQ(exitCodeOf(p.wait(kLong)), 0) << p.err();
    const Stream s = checkStream(p.out());
    ASSERT_EQ(s.info.codec, c.codec);
    ASSERT_EQ(s.info.stripes.size(), 4u);
    const std::map<int, size_t> named = submittedPictures(s);
    for (const Stripe& stripe : s.info.stripes) {
      const size_t count = s.pictures.count(stripe.id) ? s.pictures.at(stripe.id).size() : 0;
      ASSERT_GE(named.at(stripe.id), count) << "stripe " << stripe.id;
      EXPECT_LE(named.at(stripe.id) - count, c.lostAtMost) << "stripe " << stripe.id;
      ASSERT_GE(count, 1u) << "stripe " << stripe.id;
      const Decoded d = decodeStripe(c.codec, s.pictures.at(stripe.id));
      EXPECT_EQ(d.errors, 0) << "stripe " << stripe.id;
      EXPECT_EQ(d.pictures, static_cast<int>(count)) << "stripe " << stripe.id;
    }
  }
}

// A four-stripe stream of `frames` passes where only stripe 1 changes after the first frame:
// the first frame goes to every stripe, every later one to stripe 1 alone, so stripe 1 has at
// most one picture a pass and the others at most the first.
void expectOnlyStripeOneAfterTheFirstFrame(const Stream& s, size_t frames) {
  ASSERT_GE(s.groups.size(), 1u);
  EXPECT_LE(s.groups.size(), frames);
  EXPECT_EQ(testing::parseGroup(s.groups[0]->payload), 0x000F);
  for (size_t i = 1; i < s.groups.size(); ++i) EXPECT_EQ(testing::parseGroup(s.groups[i]->payload), 0x0002) << "group " << i;
  for (const auto& [id, pictures] : s.pictures) EXPECT_LE(pictures.size(), id == 1 ? frames : 1u) << "stripe " << id;
  expectGivenAndDecodable(s, Codec::h264);
}

TEST(LumendProgram, AfterTheFirstFrameOnlyTheStripeThatChangesIsEncoded) {
  TempFolder folder;
  const std::string shot = folder.path() / "shot.png";
  // Every row a different grey, so any scroll changes the band's pixels.
  ASSERT_TRUE(testing::writePng(shot, 320, 240, testing::rowNumbered(320, 240)));
  struct Case {
    std::vector<std::string> args;
    int width, height;
    std::vector<Stripe> layout;
  } const cases[] = {
      // At 1080 by 2346 the local block covers rows 782..981, all inside stripe 1 (rows 592..1183).
      {{"--source", "test-pattern", "--size", "1080x", "--pattern", "local", "--stripes", "4", "--frames", "4",
        "--fps", "120"},
       1080, 2346, {{0, 0, 592}, {1, 592, 592}, {2, 1184, 592}, {3, 1776, 570}}},
      // The page band is rows 64..127: stripe 1 of four; the rest of the screenshot stays still.
      {patternArgs({"--page", shot + ":64:128", "--stripes", "4", "--frames", "4", "--fps", "120"}),
       320, 240, {{0, 0, 64}, {1, 64, 64}, {2, 128, 64}, {3, 192, 48}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    LumendProcess p(LUMEND_BINARY, c.args);
    ASSERT_EQ(exitCodeOf(p.wait(kLong)), 0) << p.err();
    const Stream s = checkStream(p.out());
    EXPECT_EQ(s.info.width, c.width);
    EXPECT_EQ(s.info.height, c.height);
    EXPECT_EQ(s.info.stripes, c.layout);
    expectOnlyStripeOneAfterTheFirstFrame(s, 4);
  }
}

TEST(LumendProgram, EncoderThatCannotBeMadeEndsWithExitOne) {
  // No 4:2:0 encoder takes a picture of a single pixel.
  LumendProcess p(LUMEND_BINARY, {"--source", "test-pattern", "--size", "1x1", "--frames", "3"});
  EXPECT_EQ(exitCodeOf(p.wait(kLong)), 1);
  EXPECT_TRUE(p.out().empty());
  const std::string err = p.err();
  EXPECT_TRUE(err.starts_with("lumend: test pattern: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// A percentile reads "-" when it has no samples: a frame still in a session when the bounded
// end gives up leaves none.
const std::regex kStatsLine(
    "lumend: (h264|hevc) stripes (-?[0-9]+): frames ([0-9]+), stripe encodes ([0-9]+) \\(skipped ([0-9]+)\\), "
    "[0-9]+ KiB; copy\\+convert ms p50 ([0-9.]+|-) p95 ([0-9.]+|-); stripe encode ms p50 ([0-9.]+|-) p95 ([0-9.]+|-); "
    "frame \\(submit → last stripe out\\) ms p50 ([0-9.]+|-) p95 ([0-9.]+|-)\n");

// --null writes nothing, yet every pass is encoded and counted; the line names the codec and
// the stripe count as given.
TEST(LumendProgram, StatsLineCountsTheEncodingEvenWithoutOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string codec, stripesGiven;
    int passes, stripes;
  } const cases[] = {
      {patternArgs({"--frames", "6", "--fps", "120", "--null", "--stats", "--stripes", "2"}), "h264", "2", 6, 2},
      {patternArgs({"--frames", "2", "--null", "--stats", "--stripes", "-7", "--codec", "hevc"}), "hevc", "-7", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    LumendProcess p(LUMEND_BINARY, c.args);
    ASSERT_EQ(exitCodeOf(p.wait(kLong)), 0);
    EXPECT_TRUE(p.out().empty());
    const std::string err = p.err();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, kStatsLine)) << err;
    EXPECT_EQ(m[1], c.codec);
    EXPECT_EQ(m[2], c.stripesGiven);
    // Every pass reached the stripes: their conversions are counted when they are submitted.
    EXPECT_NE(m[6], "-") << err;
    // How many pictures came out before the bounded end depends on the machine's speed. A stripe
    // whose encoder is behind skips a pass and is brought up to the newest one by a re-encode;
    // on a loaded machine the pattern may also move so little between two passes that a stripe
    // of blank page is unchanged. Either way each stripe encodes or finds unchanged each pass at
    // most once, and a counted frame had all its stripes out, the first every stripe's picture.
    // A re-encode that brings stripes up is a frame of its own: a pass gives at most one frame,
    // and each stripe it leaves behind at most one more, so no more frames than stripe passes.
    const int frames = std::stoi(m[3]), encodes = std::stoi(m[4]), skipped = std::stoi(m[5]);
    EXPECT_LE(frames, c.passes * c.stripes) << err;
    EXPECT_LE(encodes + skipped, c.passes * c.stripes) << err;
    if (frames > 0) {
      EXPECT_GE(encodes, frames + c.stripes - 1) << err;
    }
  }
}

TEST(LumendProgram, StdinAtItsEndExitsAtOnce) {
  for (const StdinKind kind : {StdinKind::devNull, StdinKind::pipe}) {
    LumendProcess p(LUMEND_BINARY, patternArgs({"--null"}), kind);
    p.closeStdin();
    EXPECT_EQ(exitCodeOf(p.wait(kLong)), 0);
    EXPECT_EQ(p.err(), "lumend: stdin closed; exiting\n");
  }
}

TEST(LumendProgram, EndOfInputOnATerminalKeepsRunning) {
  if (const auto why = testing::terminalUnavailable()) GTEST_SKIP() << *why;
  LumendProcess p(LUMEND_BINARY, patternArgs({"--null", "--fps", "10"}), StdinKind::terminal);
  p.send("bogus\n\x04");  // a line, then end of input
  ASSERT_TRUE(p.waitFor([](const Bytes&, const std::string& err) { return !err.empty(); }, kLong));
  EXPECT_FALSE(p.wait(1500ms)) << "ended at the terminal's end of input";
  p.signal(SIGINT);
  EXPECT_EQ(exitCodeOf(p.wait(kLong)), 0);
  EXPECT_EQ(p.err(), "lumend: unknown command bogus\n");
}

TEST(LumendProgram, SigintEndsInOrderWithStatisticsAndWholeRecords) {
  LumendProcess p(LUMEND_BINARY, patternArgs({"--stats", "--stripes", "4", "--fps", "120"}));
  // Streaming: every stripe has shown a picture and more records follow.
  ASSERT_TRUE(p.waitFor(
      [](const Bytes& out, const std::string&) {
        const std::vector<Record> records = testing::parseRecords(out).records;
        std::set<int> shown;
        for (const Record& r : records) {
          if (testing::isPicture(r)) shown.insert(r.stripe);
        }
        return records.size() > 20 && shown.size() == 4;
      },
      kLong));
  p.signal(SIGINT);
  EXPECT_EQ(exitCodeOf(p.wait(kLong)), 0);
  const std::string err = p.err();
  EXPECT_TRUE(std::regex_match(err, kStatsLine)) << err;
  // Frames were streaming when the signal came: the stream still ends on a record boundary
  // and every stripe decodes.
  const Stream s = checkStream(p.out());
  ASSERT_EQ(s.pictures.size(), 4u);
  for (const auto& [id, pictures] : s.pictures) {
    const Decoded d = decodeStripe(Codec::h264, pictures);
    EXPECT_EQ(d.errors, 0) << "stripe " << id;
    EXPECT_EQ(d.pictures, static_cast<int>(pictures.size())) << "stripe " << id;
  }
}

// A reader that stops reading stalls every record write, and with it every submission; the
// key-frame re-encodes then queue up behind it. SIGINT must still end the process in order.
TEST(LumendProgram, SigintEndsTheProcessWhileTheReaderHasStoppedReading) {
  int out[2], in[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  fcntl(out[1], F_SETPIPE_SZ, 4096);  // a small pipe: quick to fill
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {LUMEND_BINARY, "--source", "test-pattern", "--size", "320x240",
                                   "--stripes", "2"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, LUMEND_BINARY, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);

  // Once the first records are out, the rest of the pipe is filled from here, through a
  // description of its own (a non-blocking flag on the shared one would reach lumend too): from
  // then on every record write blocks.
  ASSERT_TRUE(waitUntil([&] { return bytesQueued(out[0]) > 0; }));
  const int filler = open(("/proc/self/fd/" + std::to_string(out[0])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::vector<char> zeros(4096, 0);
  while (write(filler, zeros.data(), zeros.size()) > 0 || errno == EINTR) {
  }
  EXPECT_EQ(errno, EAGAIN);
  close(filler);

  const std::string keys = "key\nkey\nkey\nkey\n";
  ASSERT_EQ(write(in[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  ASSERT_TRUE(waitUntil([&] { return bytesQueued(in[1]) == 0; })) << "the commands were not read";
  // The re-encodes fall due 20 ms after their requests and then wait behind the stalled
  // writes; the pause only lets that happen before the signal, the outcome does not hang on it.
  std::this_thread::sleep_for(100ms);
  kill(pid, SIGINT);

  int status = 0;
  pid_t done = 0;
  const bool ended = waitUntil([&] { return (done = waitpid(pid, &status, WNOHANG)) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(in[1]);
  close(out[0]);
  ASSERT_TRUE(ended) << "still running after SIGINT";
  EXPECT_EQ(exitCodeOf(status), 0);
}

TEST(LumendProgram, SigtermKeepsItsDefaultAction) {
  LumendProcess p(LUMEND_BINARY, patternArgs({"--stats"}));
  // Records on the way: start-up, with its signal handling, is over.
  ASSERT_TRUE(p.waitFor([](const Bytes& out, const std::string&) { return recordCount(out) > 0; }, kLong));
  p.signal(SIGTERM);
  EXPECT_EQ(exitCodeOf(p.wait(kLong)), -SIGTERM);
  EXPECT_EQ(p.err(), "");
}

TEST(LumendProgram, UnknownCommandsAreReportedAndTheReaderGoesOn) {
  LumendProcess p(LUMEND_BINARY, patternArgs({"--null", "--fps", "10"}));
  // A line far beyond any command is reported once, by its start.
  p.send("\nbogus 1\nkey x\nquality 1 2\n\tkey\n" + std::string(1 << 20, 'z') + "\nkey 1\n");
  p.closeStdin();
  EXPECT_EQ(exitCodeOf(p.wait(kLong)), 0);
  EXPECT_EQ(p.err(),
            "lumend: unknown command \nlumend: unknown command bogus 1\nlumend: unknown command \tkey\n"
            "lumend: unknown command " + std::string(64, 'z') + "…\n"
            "lumend: stdin closed; exiting\n");
}

TEST(LumendProgram, ParentGoneEndsTheProcess) {
  // Orphans are handed to this process, so the exit status can still be collected.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The shell starts lumend on its own standard input (an asynchronous command would get
  // /dev/null) and reports its pid. It exits once lumend has written a record, and so has
  // taken the shell's pid as its parent's.
  TempFolder folder;
  const std::string records = folder.path() / "records";
  LumendProcess shell("/bin/sh",
                      {"-c",
                       "exec 3<&0; \"$0\" \"$@\" <&3 3<&- >'" + records + "' & echo $!; "
                       "while [ ! -s '" + records + "' ]; do sleep 0.01; done",
                       LUMEND_BINARY, "--source", "test-pattern", "--size", "320x240", "--fps", "10"},
                      StdinKind::pipe);
  ASSERT_EQ(exitCodeOf(shell.wait(kLong)), 0);
  const Bytes out = shell.out();
  const pid_t child = std::stoi(std::string(out.begin(), out.end()));
  int status = 0;
  bool ended = false;
  for (auto deadline = std::chrono::steady_clock::now() + kLong; std::chrono::steady_clock::now() < deadline;) {
    const pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) {
      ended = true;
      break;
    }
    ASSERT_EQ(r, 0) << "lumend is not a child of this process any more";
    std::this_thread::sleep_for(20ms);
  }
  if (!ended) kill(child, SIGKILL), waitpid(child, &status, 0);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(shell.err(), "lumend: parent gone; exiting\n");
}

// Waits until, after the first `from` records, there are `pictures` stripe records and one
// group record; answers the new records.
std::vector<Record> awaitReencode(LumendProcess& p, size_t from, size_t pictures) {
  std::vector<Record> got;
  const bool ok = p.waitFor(
      [&](const Bytes& out, const std::string&) {
        got = recordsSince(out, from);
        size_t seen = 0, groups = 0;
        for (const Record& r : got) {
          if (r.stripe == kGroupStripe) ++groups;
          if (testing::isPicture(r)) ++seen;
        }
        return seen >= pictures && groups >= 1;
      },
      kLong);
  EXPECT_TRUE(ok) << "re-encode did not arrive";
  return got;
}

struct Picture {
  int stripe;
  uint8_t flags;
  std::optional<StripeState> state;  // the state record just before it
};

std::vector<Picture> picturesOf(const std::vector<Record>& records, std::optional<uint16_t>* groupMask,
                                uint8_t* groupFlags) {
  std::vector<Picture> pictures;
  std::optional<StripeState> pending;
  for (const Record& r : records) {
    if (r.stripe == kGroupStripe) {
      *groupMask = testing::parseGroup(r.payload);
      *groupFlags = r.flags;
    } else if (r.flags == RecordFlags::state) {
      pending = testing::parseState(r.payload);
    } else if (r.stripe < kGroupStripe) {
      pictures.push_back({r.stripe, r.flags, pending});
      pending.reset();
    }
  }
  return pictures;
}

// A still screen: one frame, then nothing changes; only commands make pictures.
std::vector<std::string> stillArgs() {
  return patternArgs({"--pattern", "fling", "--cycle", "0,0,0", "--stripes", "4", "--fps", "30"});
}

TEST(LumendProgram, CommandsOnAStillScreenReencodeWhatTheyName) {
  const auto noState = [](int) -> std::optional<StripeState> { return std::nullopt; };
  struct Step {
    std::string send;
    std::vector<int> stripes;  // re-encoded, each once
    uint16_t mask;             // named by the re-encode's group record
    std::function<std::optional<StripeState>(int stripe)> state;  // the state record before each picture
  } const steps[] = {
      // States are reported only once a quality was set.
      {"key\n", {0, 1, 2, 3}, 0x000F, noState},
      {"key 2\n", {2}, 0x0004, noState},
      // Half scale from the next submission on: the re-encode is half size, a key frame (the
      // scale changed) and reports its state; the stripes have 64, 64, 64 and 48 rows.
      {"quality 500 1000000 30 30\nkey\n", {0, 1, 2, 3}, 0x000F,
       [](int id) -> std::optional<StripeState> { return StripeState{500, false, 160, id == 3 ? 24 : 32}; }},
      {"refine 1 1000 20\n", {1}, 0x0002,
       [](int) -> std::optional<StripeState> { return StripeState{1000, true, 320, 64}; }},
  };
  LumendProcess p(LUMEND_BINARY, stillArgs());
  // The first frame: info, four key pictures, one group record.
  awaitReencode(p, 0, 4);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.send);
    const size_t seen = recordCount(p.out());
    p.send(step.send);
    std::optional<uint16_t> mask;
    uint8_t groupFlags = 0;
    const std::vector<Picture> pics = picturesOf(awaitReencode(p, seen, step.stripes.size()), &mask, &groupFlags);
    std::vector<int> stripes;
    for (const Picture& pic : pics) {
      stripes.push_back(pic.stripe);
      EXPECT_EQ(pic.flags, 3) << "stripe " << pic.stripe;
      EXPECT_EQ(pic.state, step.state(pic.stripe)) << "stripe " << pic.stripe;
    }
    std::sort(stripes.begin(), stripes.end());
    EXPECT_EQ(stripes, step.stripes);
    EXPECT_EQ(mask, step.mask);
    EXPECT_EQ(groupFlags, RecordFlags::group | RecordFlags::reencode);
  }

  p.closeStdin();
  ASSERT_EQ(exitCodeOf(p.wait(kLong)), 0);
  EXPECT_EQ(p.err(), "lumend: stdin closed; exiting\n");

  // The whole stream holds together and every stripe decodes, sizes changing with the scale.
  const Stream s = checkStream(p.out());
  const size_t expected[] = {3, 4, 4, 3};  // first frame, key, half-scale key; key 2 and refine 1 add one
  for (int id = 0; id < 4; ++id) {
    const Decoded d = decodeStripe(Codec::h264, s.pictures.at(id));
    EXPECT_EQ(d.errors, 0) << "stripe " << id;
    EXPECT_EQ(d.pictures, static_cast<int>(expected[id])) << "stripe " << id;
  }
  EXPECT_EQ(decodeStripe(Codec::h264, s.pictures.at(1)).sizes.back(), std::make_pair(320, 64));
  EXPECT_EQ(decodeStripe(Codec::h264, s.pictures.at(0)).sizes.back(), std::make_pair(160, 32));
}

TEST(LumendProgram, Sigusr1AsksForKeyFramesOnEveryStripeAndSigintEnds) {
  std::vector<std::string> inherited = {"-c", "trap '' INT USR1; exec \"$0\" \"$@\"", LUMEND_BINARY};
  const std::vector<std::string> twoStripes = patternArgs({"--pattern", "fling", "--cycle", "0,0,0", "--stripes", "2"});
  inherited.insert(inherited.end(), twoStripes.begin(), twoStripes.end());
  struct Case {
    std::string program;
    std::vector<std::string> args;
    size_t stripes;
  } const cases[] = {
      {LUMEND_BINARY, stillArgs(), 4},
      // A shell ignores the two signals and then becomes lumend, which inherits that.
      {"/bin/sh", inherited, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    LumendProcess p(c.program, c.args);
    awaitReencode(p, 0, c.stripes);
    const size_t seen = recordCount(p.out());
    p.signal(SIGUSR1);
    std::optional<uint16_t> mask;
    uint8_t groupFlags = 0;
    const std::vector<Picture> pics = picturesOf(awaitReencode(p, seen, c.stripes), &mask, &groupFlags);
    ASSERT_EQ(pics.size(), c.stripes);
    for (const Picture& pic : pics) EXPECT_EQ(pic.flags, 3);
    EXPECT_EQ(mask, (1u << c.stripes) - 1);
    EXPECT_EQ(groupFlags, RecordFlags::group | RecordFlags::reencode);
    p.signal(SIGINT);
    EXPECT_EQ(exitCodeOf(p.wait(kLong)), 0);
  }
}

}  // namespace
}  // namespace lumend
