// Content that other people sent, crafted to take gigabytes or never end, read as the server
// reads it: through decoder processes. Each read answers; what it costs the reading process and
// its decoders stays near what an ordinary file of the kind costs; and once every read has its
// answer, no decoder is left at work.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attachments/attachment_reader.h"
#include "base/sanitizers.h"
#include "decoder/confinement.h"
#include "decoder/decoders.h"
#include "decoder/sandbox.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/chat_store_fixture.h"
#include "tests/support/crafted_images.h"
#include "tests/support/plist_payloads.h"
#include "tests/support/patience.h"
#include "tests/support/resident_peak.h"

namespace messagesd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::attachmentRef;
using testing_support::TempDir;

struct Reads {
  std::vector<json> results;
  size_t decodersAtWork = 0;  // decoders of the pool still at work once every read had its answer
  DecoderPool::Spent spent;   // what the pool's decoders spent, all ended
};

testing::Reported reported(const DecoderPool::Spent& spent) {
  return {static_cast<int64_t>(spent.peakBytes), spent.cpuSeconds};
}

// `copies` reads of `r` at once, each on a thread of its own, through a pool of their own that
// ends (and reaps its decoders) before this returns. Without spares: a spare warmed ahead has
// faulted in its libraries' pages, a peak that says nothing of what a file cost, and whether one
// was warmed by the pool's end is up to the machine.
Reads readAtOnce(const AttachmentRef& r, int copies, AttachmentTimeouts timeouts = {}) {
  auto pool = std::make_shared<DecoderPool>(DecoderPool::Options{.program = ZELK_MESSAGES_DECODER, .spares = 0});
  const AttachmentReader reader(nullptr, std::make_shared<Decoders>(pool), timeouts);
  Reads reads;
  reads.results.resize(static_cast<size_t>(copies));
  std::vector<std::thread> threads;
  for (int i = 0; i < copies; ++i)
    threads.emplace_back([&, i] { reads.results[static_cast<size_t>(i)] = reader.read(r, std::nullopt); });
  for (auto& t : threads) t.join();
  reads.decodersAtWork = pool->busy();
  reads.spent = pool->finish();
  return reads;
}

// What `copies` reads of `r` at once cost, the decoders' peak and CPU included.
testing::TreeCost costOf(const AttachmentRef& r, int copies, AttachmentTimeouts timeouts = {}) {
  return testing::decoderCost([&] { return reported(readAtOnce(r, copies, timeouts).spent); });
}

// The cost of reads counts what their decoders spent: a decoder made to spend a second and a half
// of CPU and 300 MiB shows in the figures the checks below compare, in the confinement this
// machine gives decoders and under the filter alone, while one that spends nothing does not.
TEST(HostileContentTest, TheCostOfReadsCountsWhatTheirDecodersSpent) {
  for (const Confinement& confinement : {Confinement::detect(Decoders::defaultLinkProgram()), Confinement::filterOnly("a fake decoder")}) {
    SCOPED_TRACE(confinement.name());
    const auto costOfSpending = [&](int cpuMilliseconds, int mib) {
      return testing::decoderCost([&] {
        auto pool = std::make_shared<DecoderPool>(
            DecoderPool::Options{.program = ZELK_FAKE_DECODER, .size = 1, .confinement = confinement});
        {
          std::optional<DecoderPool::Lease> lease =
              pool->acquire(std::chrono::steady_clock::now() + testing::kPatience);
          if (!lease) throw std::runtime_error("no decoder");
          const std::string request = json{{"op", "spend"}, {"cpu", cpuMilliseconds}, {"mib", mib}}.dump();
          if (!(*lease)->exchange(request, {}, -1, std::chrono::steady_clock::now() + testing::kPatience))
            throw std::runtime_error("no answer");
        }
        return reported(pool->finish());
      });
    };
    const testing::TreeCost idle = costOfSpending(0, 0), spender = costOfSpending(1500, 300);
    EXPECT_GE(spender.childCpuSeconds, idle.childCpuSeconds + 1.4);
    EXPECT_GE(spender.childPeak, int64_t{300} << 20);
    // A sanitizer's zygote holds more than the spender touched.
    if (!kSanitizerShadow) {
      EXPECT_LT(idle.childPeak, int64_t{200} << 20);
    }
  }
}

TEST(HostileContentTest, APdfDeclaringMillionsOfObjectsCostsWhatAnOrdinaryPdfCosts) {
  if (!memoryLimitEnforced()) GTEST_SKIP() << "the decoders' memory limit is left out under this sanitizer";
  TempDir dir;
  const AttachmentRef ordinary = attachmentRef(dir.write("a.pdf", testing_support::makePdf({{{"hello"}}})), "pdf", "a.pdf");
  const AttachmentRef hostile =
      attachmentRef(dir.write("b.pdf", testing_support::makeHugeDeclaredXref(size_t{1} << 25)), "pdf", "b.pdf");
  const Reads reads = readAtOnce(hostile, 5);
  for (const json& r : reads.results) EXPECT_TRUE(r.contains("note") || r.contains("text")) << r.dump();
  const testing::TreeCost small = costOf(ordinary, 5), big = costOf(hostile, 5);
  // The decoders' memory limit holds any one of them to a gigabyte; the bound is far below it.
  EXPECT_LT(big.childPeak, 3 * small.childPeak) << big.childPeak << " against " << small.childPeak;
  EXPECT_LT(big.ownRise, 3 * small.ownRise + (8 << 20)) << big.ownRise << " against " << small.ownRise;
  EXPECT_LT(big.childCpuSeconds, 3 * small.childCpuSeconds + 1) << big.childCpuSeconds << " s";
}

TEST(HostileContentTest, APageTreeThatNeverEndsIsGivenUpAtTheDeadlineAndNothingRunsOn) {
  TempDir dir;
  const std::string path = dir.write("tree.pdf", testing_support::makeEmptySubtreesFirst(30));
  AttachmentTimeouts quick;
  quick.pdf = quick.image = 1s;
  // Six reads at once, as a PDF and as an image: each answers its kind's note, and nothing is
  // still at work once they have.
  const struct {
    AttachmentRef r;
    const char* note;
  } cases[] = {
      {attachmentRef(path, "pdf", "tree.pdf", "application/pdf"), "Couldn't open this PDF."},
      {attachmentRef(path, "image", "tree.png", "image/png"), "Couldn't decode this image."},
  };
  for (const auto& c : cases) {
    const Reads reads = readAtOnce(c.r, 6, quick);
    for (const json& r : reads.results) EXPECT_EQ(r.value("note", ""), c.note) << r.dump();
    EXPECT_EQ(reads.decodersAtWork, 0u) << c.r.kind;
  }
}

// Each crafted attachment, read as often at once as the fault was seen, answers its kind's note,
// and costs its decoders no more memory (nor, for images, CPU) than an ordinary file of the kind.
TEST(HostileContentTest, CraftedImagesAndDocumentsCostWhatOrdinaryOnesCost) {
  namespace f = testing_support;
  TempDir dir;
  const std::string svg = f::svgHoldingDataSvg(30000);
  const struct Case {
    const char* name;
    const char* kind;
    const char* type;
    std::string bytes;
    int copies;
    const char* ordinaryName;
    std::string ordinary;
  } cases[] = {
      {"bomb.svg", "image", "image/svg+xml", svg, 1, "small.jpg", f::flatJpeg(64, 64, 3, 1)},
      {"bomb.png", "image", "image/png", svg, 1, "small.jpg", f::flatJpeg(64, 64, 3, 1)},
      {"noise.svg", "image", "image/svg+xml", f::svgTurbulence(2'000'000'000), 1, "small.jpg", f::flatJpeg(64, 64, 3, 1)},
      {"scans.jpg", "image", "image/jpeg", f::flatJpeg(14110, 14110, 3, 10'000), 1, "small.jpg",
       f::flatJpeg(64, 64, 3, 1)},
      {"far.gif", "image", "image/gif", f::gifWithFrameAt(14141, 14141), 5, "small.jpg", f::flatJpeg(64, 64, 3, 1)},
      {"elements.docx", "document", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       f::makeDocxOfEmptyElements(kMaxDocumentXmlBytes), 3, "small.docx", f::makeDocx({"hello"})},
      {"elements.odt", "document", "application/vnd.oasis.opendocument.text",
       f::makeOdtOfEmptyElements(kMaxDocumentXmlBytes), 3, "small.odt", f::makeOdt({"hello"})},
  };
  for (const Case& c : cases) {
    const AttachmentRef hostile = attachmentRef(dir.write(c.name, c.bytes), c.kind, c.name, c.type);
    const AttachmentRef ordinary = attachmentRef(dir.write(c.ordinaryName, c.ordinary), c.kind, c.ordinaryName);
    const Reads reads = readAtOnce(hostile, c.copies);
    const char* note = std::string(c.kind) == "image" ? "Couldn't decode this image." : "Couldn't read this document's text.";
    for (const json& r : reads.results) EXPECT_EQ(r.value("note", ""), note) << c.name << " " << r.dump();
    EXPECT_EQ(reads.decodersAtWork, 0u) << c.name;
    const testing::TreeCost small = costOf(ordinary, c.copies), big = costOf(hostile, c.copies);
    if (memoryLimitEnforced()) {  // a sanitizer's own bookkeeping swamps these figures
      EXPECT_LT(big.childPeak, 3 * small.childPeak) << c.name << ": " << big.childPeak << " against " << small.childPeak;
    }
    // A document's text is read node by node up to the node budget: its CPU is that budget's, not
    // a small document's. The fault it had was memory.
    if (std::string(c.kind) == "image") {
      EXPECT_LT(big.childCpuSeconds, 3 * small.childCpuSeconds + 1) << c.name << ": " << big.childCpuSeconds << " s";
    }
  }
}

// Previews crafted to build millions of values or to nest deep, read through the decoders as
// thread.read reads them: each goes without its link, the real previews around them keep theirs,
// and the page costs what a page of real previews costs.
class HostilePreviewTest : public testing::ChatStoreTest {
 protected:
  // thread.read of a chat of 100 previews, the first `hostile` of them made by `make` and the
  // rest real; what it cost. The page is checked where it is read: a hostile preview has no
  // link, a real one its own.
  testing::TreeCost readPage(int64_t number, int hostile, const std::function<testing::Bytes()>& make) {
    const std::string handle = "+1555000" + std::to_string(1000 + number);
    const int64_t chat = direct(handle);
    for (int i = 0; i < 100; ++i) {
      const testing::Bytes payload =
          i < hostile ? make() : testing::linkPreviewPayload({"https://example.com/" + std::to_string(i)});
      fx_.addMessage({.chat = chat, .date = testing::nanosAgo(600 - i), .sender = handle,
                      .balloonBundleId = "com.apple.messages.URLBalloonProvider", .payload = payload});
    }
    return testing::decoderCost([&] {
      auto pool = std::make_shared<DecoderPool>(
          DecoderPool::Options{.program = ZELK_MESSAGES_DECODER, .linkProgram = ZELK_LINK_DECODER, .spares = 0});
      auto decoders = std::make_shared<Decoders>(pool);
      ChatStore s = store();
      s.setLinkDecoder([&](const std::vector<Decoders::LinkPayload>& payloads) {
        return decoders->linkUrls(payloads, 2s, 60s);
      });
      const json page = s.readThread("iMessage;-;" + handle, std::nullopt, 100, std::nullopt, 1, Visibility::all());
      const json& messages = page["messages"];
      if (messages.size() != 100) throw std::runtime_error("a page of " + std::to_string(messages.size()));
      for (int i = 0; i < 100; ++i) {
        const json& m = messages[static_cast<size_t>(i)];
        if (i < hostile ? m.contains("link") : m.value("link", "") != "https://example.com/" + std::to_string(i))
          throw std::runtime_error("message " + std::to_string(i) + ": " + m.dump());
      }
      return reported(pool->finish());
    });
  }
};

TEST_F(HostilePreviewTest, HostilePreviewsCostOnlyTheirOwnLinks) {
  const testing::TreeCost real = readPage(0, 0, {});
  const struct {
    const char* name;
    int hostile;
    std::function<testing::Bytes()> make;
  } cases[] = {
      {"520,000 values in one array", 1, [] { return testing::wideLinkPreviewPayload("https://example.com/w", 520'000); }},
      {"an array of 700 referred to 700 times", 100,
       [] { return testing::fanOutLinkPreviewPayload("https://example.com/f", 700); }},
      {"120,000 levels behind NULs", 1,
       [] { return testing::nulNestedLinkPreviewPayload("https://example.com/n", 120'000, false); }},
  };
  int64_t number = 1;
  for (const auto& c : cases) {
    const testing::TreeCost cost = readPage(number++, c.hostile, c.make);
    // The CPU in a build without sanitizers: theirs runs the bounded walk unoptimised, tens of times
    // slower than a real preview's read, and how much slower depends on the machine.
    if (!kSanitized) {
      EXPECT_LT(cost.childCpuSeconds, 3 * real.childCpuSeconds + 1) << c.name << ": " << cost.childCpuSeconds << " s";
    }
    EXPECT_LT(cost.ownRise, 3 * real.ownRise + (8 << 20)) << c.name << ": " << cost.ownRise;
    if (memoryLimitEnforced()) {
      EXPECT_LT(cost.childPeak, 3 * real.childPeak) << c.name << ": " << cost.childPeak << " against " << real.childPeak;
    }
  }
}

// A group chat's page in which strangers' link decoders answer late, never, or spin for ever (the
// slow decoder plays them, in the confinement this machine gives): thread.read answers within the
// page's time with every friend's link and none of theirs. A later view does the same; it does not
// read again the preview whose decoder spun, which spent its share, but reads those whose decoders
// only waited, as ones kept from the CPU by a busy machine would have.
TEST_F(HostilePreviewTest, StrangersDecodersHoldAGroupPageNoLongerThanItsTime) {
  std::vector<std::string> members;
  for (int i = 0; i < 8; ++i) members.push_back("+1555200" + std::to_string(1000 + i));
  const int64_t chat = fx_.addChat({.guid = "iMessage;+;chat-of-strangers", .identifier = "chat-of-strangers",
                                    .style = testing::FixtureDb::kGroup, .handles = members});
  const char* strangers[] = {"sleep 30", "silent", "spin", "sleep 30 again", "silent again"};
  double ago = 600;
  for (size_t k = 0; k < std::size(strangers); ++k) {
    const std::string_view stranger = strangers[k];
    fx_.addMessage({.chat = chat, .date = testing::nanosAgo(ago--), .sender = members[k],
                    .balloonBundleId = "com.apple.messages.URLBalloonProvider",
                    .payload = testing::Bytes(stranger.begin(), stranger.end())});
  }
  for (int i = 0; i < 9; ++i) {
    fx_.addMessage({.chat = chat, .date = testing::nanosAgo(ago--), .sender = members[static_cast<size_t>(5 + i % 3)],
                    .balloonBundleId = "com.apple.messages.URLBalloonProvider",
                    .payload = testing::linkPreviewPayload({"https://friend.example/" + std::to_string(i)})});
  }
  auto pool = std::make_shared<DecoderPool>(
      DecoderPool::Options{.program = ZELK_MESSAGES_DECODER, .linkProgram = ZELK_SLOW_DECODER});
  // A share a spinning decoder spends however loaded the machine is, and one that sleeps does not.
  const auto decoders = std::make_shared<Decoders>(pool, Decoders::kShareOfTime, 0.1);
  ChatStore s = store();
  s.setLinkDecoder(ChatStore::linksThrough(decoders));
  const auto links = [&] {
    std::vector<std::string> out;
    const json page = s.readThread("iMessage;+;chat-of-strangers", std::nullopt, 100, std::nullopt, 1, Visibility::all());
    for (const json& m : page["messages"]) out.push_back(m.value("link", ""));
    return out;
  };
  std::vector<std::string> want(std::size(strangers));
  for (int i = 0; i < 9; ++i) want.push_back("https://friend.example/" + std::to_string(i));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(links(), want);
  // Loosely: the page's own time, and what ending its decoders takes on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3 * ChatStore::kLinkPageTime);
  EXPECT_EQ(pool->running().size(), 3u);  // the friends' decoders
  EXPECT_TRUE(decoders->failedLinks().failed("handle:" + members[2], FailedLinks::digestOf("spin")));
  EXPECT_FALSE(decoders->failedLinks().failed("handle:" + members[0], FailedLinks::digestOf("sleep 30")));
  const uint64_t started = pool->started();
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(links(), want);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 3 * ChatStore::kLinkPageTime);
  EXPECT_GT(pool->started(), started);
  EXPECT_EQ(pool->running().size(), 3u);
}

}  // namespace
}  // namespace messagesd
