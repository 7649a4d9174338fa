// Content that other people sent, crafted to take gigabytes or never end, read as the server
// reads it: through decoder processes. Each read answers; what it costs the reading process and
// its decoders stays near what an ordinary file of the kind costs; and once every read has its
// answer, no decoder is left at work.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "attachments/attachment_reader.h"
#include "decoder/decoders.h"
#include "decoder/sandbox.h"
#include "tests/support/attachment_fixtures.h"
#include "tests/support/resident_peak.h"

namespace messagesd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::TempDir;

AttachmentRef ref(const std::string& path, const std::string& kind, const std::string& name,
                  std::optional<std::string> type = std::nullopt) {
  AttachmentRef r;
  r.path = path;
  r.name = name;
  r.kind = kind;
  r.type = std::move(type);
  return r;
}

struct Reads {
  std::vector<json> results;
  size_t decodersAtWork = 0;  // decoders of the pool still at work once every read had its answer
};

// `copies` reads of `r` at once, each on a thread of its own, through a pool of their own that
// ends (and reaps its decoders) before this returns.
Reads readAtOnce(const AttachmentRef& r, int copies, AttachmentTimeouts timeouts = {}) {
  auto pool = std::make_shared<DecoderPool>(DecoderPool::Options{.program = ZELK_MESSAGES_DECODER});
  const AttachmentReader reader(nullptr, std::make_shared<Decoders>(pool), timeouts);
  Reads reads;
  reads.results.resize(static_cast<size_t>(copies));
  std::vector<std::thread> threads;
  for (int i = 0; i < copies; ++i)
    threads.emplace_back([&, i] { reads.results[static_cast<size_t>(i)] = reader.read(r, std::nullopt); });
  for (auto& t : threads) t.join();
  reads.decodersAtWork = pool->busy();
  return reads;
}

// What `copies` reads of `r` at once cost, the decoders' peak and CPU included.
testing::TreeCost costOf(const AttachmentRef& r, int copies, AttachmentTimeouts timeouts = {}) {
  return testing::treeCost([&] { readAtOnce(r, copies, timeouts); });
}

TEST(HostileContentTest, APdfDeclaringMillionsOfObjectsCostsWhatAnOrdinaryPdfCosts) {
  if (!memoryLimitEnforced()) GTEST_SKIP() << "the decoders' memory limit is left out under this sanitizer";
  TempDir dir;
  const AttachmentRef ordinary = ref(dir.write("a.pdf", testing_support::makePdf({{{"hello"}}})), "pdf", "a.pdf");
  const AttachmentRef hostile =
      ref(dir.write("b.pdf", testing_support::makeHugeDeclaredXref(size_t{1} << 25)), "pdf", "b.pdf");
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
      {ref(path, "pdf", "tree.pdf", "application/pdf"), "Couldn't open this PDF."},
      {ref(path, "image", "tree.png", "image/png"), "Couldn't decode this image."},
  };
  for (const auto& c : cases) {
    const Reads reads = readAtOnce(c.r, 6, quick);
    for (const json& r : reads.results) EXPECT_EQ(r.value("note", ""), c.note) << r.dump();
    EXPECT_EQ(reads.decodersAtWork, 0u) << c.r.kind;
  }
}

}  // namespace
}  // namespace messagesd
