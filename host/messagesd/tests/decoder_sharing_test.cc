// Decoders shared fairly between senders: a read waits its turn, then has its kind's whole time;
// one sender's slow work never holds every decoder, whoever asks; a file that failed by its own
// fault is not decoded again, for what was asked of it; a read whose time ran out without its CPU
// spent, or whose client went, is not held against the file; the decoders of every lane fit in
// the memory bound. Slow reads are played by the real decoder slowed down where a file asks
// (tests/probe/slow_decoder.cc), by the fake decoder (tests/probe/fake_decoder.cc) and by a real
// hostile PDF; other reads are real. Everything is checked as an order (the ordinary read answers
// while every slow one is still held) and as a ratio against the same read alone, never against a
// wall-clock bound.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vips/vips8>

#include "attachments/attachment_reader.h"
#include "decoder/decoded_speech.h"
#include "decoder/decoders.h"
#include "platform/speech.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/chat_store_fixture.h"
#include "tests/support/patience.h"
#include "tests/support/plist_payloads.h"

namespace messagesd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::attachmentRef;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;

// The slow reads sleep this long, far longer than anything an ordinary read takes here.
constexpr int kSleepSeconds = 15;
// Generous: a read under load may take a new decoder's start on top of its decode.
constexpr double kSmallFactor = 5;

double secondsOf(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// An ordinary photo: takes a real decode, not a moment.
std::string photo(const TempDir& dir, const std::string& name) {
  using vips::VImage;
  VImage xy = VImage::xyz(3000, 2000);
  VImage img = (xy[0] * 0.08).bandjoin(xy[1] * 0.12).bandjoin(xy[0] * 0.03 + xy[1] * 0.05).cast(VIPS_FORMAT_UCHAR);
  img = img.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  const std::string path = dir.file(name);
  img.jpegsave(path.c_str());
  return path;
}

// Two media decoders at work normally and four at most (a memory bound of six media decoders, the
// speech decoder and the link decoders at work within it): one sender holds three at most.
std::shared_ptr<DecoderPool> slowPool(std::chrono::milliseconds maxWait = DecoderPool::kMaxWait) {
  return std::make_shared<DecoderPool>(
      DecoderPool::Options{.program = ZELK_SLOW_DECODER, .size = 2, .ceiling = 6, .maxWait = maxWait});
}

constexpr const char* kOrdinary = "handle:+15550001111";
constexpr const char* kSlow = "handle:+15559990000";

AttachmentRef from(AttachmentRef ref, const std::string& sender) {
  ref.sender = sender;
  return ref;
}

class DecoderSharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    photo_ = from(attachmentRef(photo(dir_, "photo.jpg"), "image", "photo.jpg"), kOrdinary);
    for (int i = 0; i < 10; ++i) links_.push_back(testing::linkPreviewPayload({"https://example.com/" + std::to_string(i)}));
  }

  // Reads of the ordinary sender's photo and ten link previews through `decoders`; checks that
  // each gave its content, and says how long each took.
  struct Times {
    double photo = 0, links = 0;
  };
  Times ordinaryReads(const std::shared_ptr<Decoders>& decoders) {
    const DecodeSender as(kOrdinary);
    Times t;
    const AttachmentReader reader(nullptr, decoders);
    t.photo = secondsOf([&] {
      const json r = reader.read(photo_, std::nullopt);
      EXPECT_EQ(r.value("images", json::array()).size(), 1u) << r.dump().substr(0, 300);
    });
    std::vector<std::string_view> payloads;
    for (const auto& p : links_) payloads.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    t.links = secondsOf([&] {
      const auto urls = decoders->linkUrls(payloads, 2s, 10s);
      for (size_t i = 0; i < urls.size(); ++i) EXPECT_EQ(urls[i], "https://example.com/" + std::to_string(i));
    });
    return t;
  }

  // The same reads alone, on a pool of their own that has not started a decoder yet.
  Times alone() {
    auto decoders = std::make_shared<Decoders>(slowPool());
    return ordinaryReads(decoders);
  }

  TempDir dir_;
  AttachmentRef photo_;
  std::vector<testing::Bytes> links_;
};

// Slow reads, on threads of their own, each a file of its own, from `sender`.
struct SlowReads {
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  ~SlowReads() {
    for (auto& t : threads) t.join();
  }
};

void startSlowReads(SlowReads& reads, const std::shared_ptr<Decoders>& decoders, const TempDir& dir, int count,
                    const std::string& sender = kSlow) {
  for (int i = 0; i < count; ++i) {
    const std::string path =
        dir.write("slow" + sender.substr(sender.size() - 1) + std::to_string(i) + ".jpg", "sleep " + std::to_string(kSleepSeconds));
    reads.threads.emplace_back([&reads, decoders, path, sender] {
      AttachmentReader(nullptr, decoders).read(from(attachmentRef(path, "image", "slow.jpg"), sender), std::nullopt);
      ++reads.done;
    });
  }
}

// With two and with forty reads of one sender's files, all asked by this one client, and with one
// read each of two senders, that each hold a decoder as long as they are let, a photo and a page
// of link previews from another sender answer while every slow read is still held, within a small
// factor of their time alone (and, when the slow reads have only just arrived, the time an
// ordinary picture takes before its lane may go past its base), with every link. Whether the slow
// reads have held their decoders a while or have just arrived together, the decoders of the lane
// go by the size this machine's CPUs give (run it pinned to two and to four CPUs).
TEST_F(DecoderSharingTest, SlowReadsNeverHoldTheDoorForAnother) {
  const Times baseline = alone();
  struct Case {
    int senders, readsEach;
    bool together;  // the ordinary reads come as soon as the slow ones hold their decoders
  } cases[] = {{1, 2, false}, {1, 40, false}, {1, 2, true}, {1, 40, true}, {2, 1, true}, {2, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.senders) + " senders of " + std::to_string(c.readsEach) +
                 (c.together ? " reads, just arrived" : " reads, held a while"));
    // Those still waiting give up long before the first slow read ends.
    auto pool = std::make_shared<DecoderPool>(DecoderPool::Options{
        .program = ZELK_SLOW_DECODER, .maxWait = std::chrono::seconds(kSleepSeconds / 2)});
    auto decoders = std::make_shared<Decoders>(pool);
    TempDir files;
    SlowReads reads;
    for (int s = 0; s < c.senders; ++s) startSlowReads(reads, decoders, files, c.readsEach, kSlow + std::to_string(s));
    // Every decoder the slow senders may hold is held (a sender holds all but one of its lane's).
    const int cap = std::max(1, pool->mediaCeiling() - 1);
    const size_t held = static_cast<size_t>(c.senders * std::min(c.readsEach, cap));
    ASSERT_TRUE(testing::waitUntil([&] { return pool->busy() >= held; }));
    if (!c.together) std::this_thread::sleep_for(2500ms);  // each has run longer than an ordinary read
    const Times loaded = ordinaryReads(decoders);
    // The slow reads still hold their decoders: the ordinary ones waited for none of them (those
    // that never had a decoder may have given up waiting meanwhile).
    EXPECT_LE(reads.done.load(), c.senders * c.readsEach - static_cast<int>(held));
    EXPECT_GE(pool->busy(), held);
    const double allowance = c.together ? 2.0 : 0.0;
    EXPECT_LE(loaded.photo, kSmallFactor * baseline.photo + allowance) << loaded.photo << " s against " << baseline.photo;
    EXPECT_LE(loaded.links, kSmallFactor * baseline.links + 0.5 + allowance) << loaded.links << " s against " << baseline.links;
  }
}

// Real hostile PDFs that keep two decoders at work until they have spent their CPU share leave
// another sender's photo and links as they are alone; a re-read of one, once it failed, answers
// at once and starts no decoder work. (A share of 40% of the read's time: the PDFs spend it well
// before their deadline on a loaded machine too.)
TEST_F(DecoderSharingTest, AHostilePdfHoldsNothingBackAndIsNotDecodedAgain) {
  const Times baseline = alone();
  auto pool = slowPool();
  auto decoders = std::make_shared<Decoders>(pool, 0.4);
  const std::string hostile = testing_support::makeEmptySubtreesFirst(40);
  std::vector<AttachmentRef> pdfs;
  for (int i = 0; i < 2; ++i) {
    const std::string name = "hostile" + std::to_string(i) + ".pdf";
    pdfs.push_back(from(attachmentRef(dir_.write(name, hostile), "pdf", name), kSlow));
  }
  const AttachmentTimeouts timeouts{.pdf = 20s};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < pdfs.size(); ++i) {
    threads.emplace_back([&, i] {
      const json r = AttachmentReader(nullptr, decoders, timeouts).read(pdfs[i], std::nullopt);
      EXPECT_EQ(r.value("note", ""), "Couldn't open this PDF.") << r.dump();
      ++done;
    });
  }
  ASSERT_TRUE(testing::waitUntil([&] { return pool->busy() >= 2; }));
  std::this_thread::sleep_for(2500ms);
  const Times loaded = ordinaryReads(decoders);
  EXPECT_EQ(done.load(), 0) << "an ordinary read waited for the hostile PDF";
  EXPECT_LE(loaded.photo, kSmallFactor * baseline.photo) << loaded.photo << " s against " << baseline.photo;
  EXPECT_LE(loaded.links, kSmallFactor * baseline.links + 0.5) << loaded.links << " s against " << baseline.links;
  for (auto& t : threads) t.join();

  const uint64_t started = pool->started();
  const json again = AttachmentReader(nullptr, decoders, timeouts).read(pdfs[0], std::nullopt);
  EXPECT_EQ(again.value("note", ""), "Couldn't open this PDF.");
  EXPECT_EQ(pool->started(), started);
  EXPECT_EQ(pool->busy(), 0u);
}

// Two long transcriptions: one decoder between them, and photos and links go on as alone.
TEST_F(DecoderSharingTest, SpeechTakesOneDecoderAndLeavesPhotosAndLinksAlone) {
  const Times baseline = alone();
  auto pool = slowPool();
  auto decoders = std::make_shared<Decoders>(pool);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    const std::string path = dir_.write("voice" + std::to_string(i) + ".m4a", "sleep " + std::to_string(kSleepSeconds));
    threads.emplace_back([&, path, i] {
      const DecodeSender as("handle:+1555000200" + std::to_string(i));
      UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      decoders->transcribe(file.get(), OnDeviceSpeech::kDefaultModel, std::chrono::seconds(kSleepSeconds * 2));
      ++done;
    });
  }
  ASSERT_TRUE(testing::waitUntil([&] { return pool->busy() >= 1; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pool->busy(), 1u) << "speech took more than one decoder";
  const Times loaded = ordinaryReads(decoders);
  EXPECT_EQ(done.load(), 0);
  EXPECT_LE(loaded.photo, kSmallFactor * baseline.photo) << loaded.photo << " s against " << baseline.photo;
  EXPECT_LE(loaded.links, kSmallFactor * baseline.links + 0.5) << loaded.links << " s against " << baseline.links;
  for (auto& t : threads) t.join();
}

// A read that waited long for its decoder still gets its kind's whole time to decode.
TEST_F(DecoderSharingTest, WaitingForADecoderIsNotDecodingTime) {
  // Time enough for the photo to decode, and a slow read that holds the only decoder longer.
  const auto time = std::chrono::seconds(static_cast<int>(3 * alone().photo) + 1);
  auto pool = std::make_shared<DecoderPool>(
      DecoderPool::Options{.program = ZELK_SLOW_DECODER, .size = 1, .ceiling = 1});
  auto decoders = std::make_shared<Decoders>(pool);
  const std::string sleep = "sleep " + std::to_string(time.count() + 2);
  const AttachmentRef slow = from(attachmentRef(dir_.write("slow.jpg", sleep), "image", "slow.jpg"), kSlow);
  std::thread holder([&] { AttachmentReader(nullptr, decoders).read(slow, std::nullopt); });
  ASSERT_TRUE(testing::waitUntil([&] { return pool->busy() == 1; }));
  const json r = AttachmentReader(nullptr, decoders, AttachmentTimeouts{.image = time}).read(photo_, std::nullopt);
  EXPECT_EQ(r.value("images", json::array()).size(), 1u) << r.dump().substr(0, 300);
  holder.join();
}

}  // namespace
}  // namespace messagesd
