// A page of link previews costs little, whatever its senders' decoders do: a link decoder's answer
// is held to what a link needs, a page's previews to the page's own time, and what failed or was
// slow is remembered, so later views neither wait for it nor decode it again. The fake decoder
// plays the link decoders (tests/probe/fake_decoder.cc): a payload's words say what it does.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "content/link_preview.h"
#include "decoder/answers.h"
#include "decoder/decoders.h"
#include "decoder/failed_links.h"
#include "store/chat_store.h"
#include "tests/support/fixture_db.h"
#include "tests/support/patience.h"

namespace messagesd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Links = std::vector<std::optional<std::string>>;

std::shared_ptr<DecoderPool> fakePool(std::chrono::milliseconds maxWait = DecoderPool::kMaxWait) {
  return std::make_shared<DecoderPool>(DecoderPool::Options{
      .program = ZELK_FAKE_DECODER, .confinement = Confinement::filterOnly("a fake decoder"), .maxWait = maxWait});
}

// A page as the store reads one: each preview's payload with its sender.
struct Page {
  std::vector<std::string> payloads;
  std::vector<std::string> senders;

  void add(std::string payload, std::string sender) {
    payloads.push_back(std::move(payload));
    senders.push_back(std::move(sender));
  }
  std::vector<Decoders::LinkPayload> asked() const {
    std::vector<Decoders::LinkPayload> out;
    for (size_t i = 0; i < payloads.size(); ++i) out.push_back({payloads[i], senders[i]});
    return out;
  }
};

// The page read with the store's time for a preview, and how long that took. Within a page time
// no slow machine reaches, unless the page's own time is what is tried: then what ends a preview
// is the preview's own time.
struct View {
  Links links;
  std::chrono::milliseconds took;
};
View view(Decoders& decoders, const Page& page, std::chrono::milliseconds all = testing::kPatience) {
  const Clock::time_point start = Clock::now();
  Links links = decoders.linkUrls(page.asked(), ChatStore::kLinkPreviewTime, all);
  return {std::move(links), std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

// The bound a page is held to, loosely: a slow machine takes a while to end what ran past it.
constexpr std::chrono::milliseconds kLoosePageTime = 3 * ChatStore::kLinkPageTime;

// The part of a preview's time that is its decoder's CPU share, where a test needs a decoder that
// spins past its time to have spent its share however loaded the machine is; one that sleeps
// spends next to none of it (a sanitizer's decoder, freshly forked, a millisecond or two).
constexpr double kSmallShare = 0.1;

// An answer of exactly the bound is a link; a byte more, or an address past a link's bound, is out
// of form, whatever it holds: the decoder is ended and the preview remembered, so that a later view
// starts no decoder for it.
TEST(LinkAnswersTest, AnAnswerPastWhatALinkNeedsEndsItsDecoderAndIsRemembered) {
  const size_t bound = answers::kMaxLinkAnswerBytes;
  // 1,379 characters: 1,359 of three bytes.
  std::string tooLong = "https://a.example/";
  for (int i = 0; i < 1359; ++i) tooLong += "\xE3\x81\x82";
  tooLong += "ab";
  const struct {
    const char* name;
    std::string payload;
    bool linked;
  } cases[] = {
      {"an answer of the bound", "answer " + std::to_string(bound) + " https://a.example/", true},
      {"an answer of the bound and a byte", "answer " + std::to_string(bound + 1) + " https://a.example/", false},
      {"an answer of 12 MiB", "answer " + std::to_string(DecoderProcess::kMaxAnswerBytes) + " https://a.example/",
       false},
      {"an address a byte past a link's bound", tooLong, false},
      {"an address that is no web address", "javascript:alert(1)", false},
  };
  ASSERT_EQ(tooLong.size(), LinkPreview::maxLinkBytes + 1);
  for (const auto& c : cases) {
    auto pool = fakePool();
    Decoders decoders(pool);
    const std::vector<Decoders::LinkPayload> page = {{c.payload, "handle:a"}};
    const Links first = decoders.linkUrls(page, 2s, testing::kPatience);
    EXPECT_EQ(first, Links{c.linked ? std::optional<std::string>("https://a.example/") : std::nullopt}) << c.name;
    EXPECT_EQ(pool->running().size(), c.linked ? 1u : 0u) << c.name;
    const uint64_t started = pool->started();
    EXPECT_EQ(decoders.linkUrls(page, 2s, testing::kPatience), first) << c.name;
    EXPECT_EQ(pool->started(), started) << c.name;
  }
}

// Hostile senders whose decoders answer late, never, or spin: every view returns within the page's
// time with every friend's link; the hostile decoders are ended. Those that spun spent their share:
// a later view asks no decoder of theirs and starts none. Those that only waited spent none, as a
// decoder kept from the CPU by a busy machine would: later views read them again.
TEST(LinkPageTest, HostileSendersCostAPageNoMoreThanItsTime) {
  const struct {
    const char* kind;
    const char* payload;
    bool remembered;
  } kinds[] = {{"slow", "sleep 30", false}, {"silent", "hang", false}, {"spinning", "spin", true}};
  constexpr int kFriends = 4;
  for (const auto& k : kinds) {
    for (int hostile : {1, 5, 40}) {
      const std::string name = std::to_string(hostile) + " " + k.kind;
      auto pool = fakePool();
      Decoders decoders(pool, Decoders::kShareOfTime, kSmallShare);
      Page page;
      for (int i = 0; i < hostile; ++i) page.add(k.payload + std::string(" ") + std::to_string(i), "handle:h" + std::to_string(i));
      for (int i = 0; i < 3 * kFriends; ++i)
        page.add("https://friend.example/" + std::to_string(i), "handle:f" + std::to_string(i % kFriends));
      Links want(static_cast<size_t>(hostile));
      for (int i = 0; i < 3 * kFriends; ++i) want.push_back("https://friend.example/" + std::to_string(i));

      const View first = view(decoders, page, ChatStore::kLinkPageTime);
      EXPECT_EQ(first.links, want) << name;
      EXPECT_LT(first.took, kLoosePageTime) << name;
      // The friends' decoders are kept; the hostile ones are gone.
      EXPECT_EQ(pool->running().size(), static_cast<size_t>(kFriends)) << name;
      uint64_t started = 0;
      for (int again = 0; again < 2; ++again) {
        started = pool->started();
        const View later = view(decoders, page, ChatStore::kLinkPageTime);
        EXPECT_EQ(later.links, want) << name;
        EXPECT_LT(later.took, kLoosePageTime) << name;
      }
      // A preview the first view's end cut short is read by the second; the third reads none of
      // those remembered, and again those that were not.
      if (k.remembered) {
        EXPECT_EQ(pool->started(), started) << name;
      } else {
        EXPECT_GT(pool->started(), started) << name;
      }
    }
  }
}

// A preview whose decoder sleeps past its time has spent none of its CPU share, as one kept from
// the CPU on a busy machine: neither it nor its sender is remembered, and the next view reads it.
// One whose decoder spins past its time spent its share: it is remembered, and its sender as slow.
TEST(LinkPageTest, OnlyAPreviewWhoseDecoderSpentItsShareIsRememberedForItsTime) {
  const struct {
    const char* payload;
    bool remembered;
  } cases[] = {{"sleep 30", false}, {"spin", true}};
  for (const auto& c : cases) {
    auto pool = fakePool();
    Decoders decoders(pool, Decoders::kShareOfTime, kSmallShare);
    Page page;
    page.add(c.payload, "handle:s");
    page.add("https://friend.example/", "handle:f");
    const Links want = {std::nullopt, "https://friend.example/"};
    EXPECT_EQ(view(decoders, page).links, want) << c.payload;
    EXPECT_EQ(decoders.failedLinks().failed("handle:s", FailedLinks::digestOf(c.payload)), c.remembered) << c.payload;
    EXPECT_EQ(decoders.failedLinks().slow("handle:s"), c.remembered) << c.payload;
    const uint64_t started = pool->started();
    EXPECT_EQ(view(decoders, page).links, want) << c.payload;
    EXPECT_EQ(pool->started() > started, !c.remembered) << c.payload;
  }
}

// The page's time counts from when it is asked for: waiting for a decoder counts too.
TEST(LinkPageTest, AWaitForADecoderEndsWithThePage) {
  auto pool = fakePool();
  Decoders decoders(pool);
  // Every link decoder the lane may run, held by other senders, each held as long as the test runs.
  std::vector<DecoderPool::Lease> held;
  for (int i = 0; i < DecoderPool::kLinkCeiling; ++i) {
    std::optional<DecoderPool::Lease> lease = pool->acquire(
        {.lane = DecoderPool::Lane::links, .sender = "handle:busy" + std::to_string(i), .ordinary = 0ms},
        Clock::now() + testing::kPatience);
    ASSERT_TRUE(lease) << i;
    held.push_back(std::move(*lease));
  }
  Page page;
  page.add("https://friend.example/", "handle:f");
  const View v = view(decoders, page, ChatStore::kLinkPageTime);
  EXPECT_EQ(v.links, Links{std::nullopt});
  EXPECT_LT(v.took, kLoosePageTime);
  // Not remembered: it was never read, and is read once a decoder is free.
  held.clear();
  EXPECT_EQ(view(decoders, page).links, Links{"https://friend.example/"});
}

// One sender's six spinning previews at the top of a page are all found out in one view: once one
// has spent its share and run past its time, the sender's others have only the least time each.
TEST(LinkPageTest, OneSendersSlowPreviewsAreAllRememberedInOneView) {
  auto pool = fakePool();
  Decoders decoders(pool, Decoders::kShareOfTime, kSmallShare);
  Page page;
  for (int i = 0; i < 6; ++i) page.add("spin " + std::to_string(i), "handle:slow");
  page.add("https://friend.example/", "handle:f");
  const View first = view(decoders, page);
  EXPECT_EQ(first.links.back(), "https://friend.example/");
  EXPECT_LT(first.took, kLoosePageTime);
  const uint64_t started = pool->started();
  const View later = view(decoders, page);
  EXPECT_EQ(later.links, first.links);
  EXPECT_EQ(pool->started(), started);
}

// A failure is its sender's: the same payload from another sender is read.
TEST(LinkPageTest, AFailureIsRememberedForItsSenderOnly) {
  testing::TempDir dir;
  Decoders decoders(fakePool(), Decoders::kShareOfTime, kSmallShare);
  const std::string stall = "stall " + dir.file("stalled") + " https://shared.example/";
  Page stranger, friendly;
  stranger.add(stall, "handle:stranger");
  friendly.add(stall, "handle:friend");
  EXPECT_EQ(view(decoders, stranger).links, Links{std::nullopt});  // it stalls the first time it is read
  ASSERT_EQ(::access(dir.file("stalled").c_str(), F_OK), 0);
  EXPECT_EQ(view(decoders, stranger).links, Links{std::nullopt});   // not read again
  EXPECT_EQ(view(decoders, friendly).links, Links{"https://shared.example/"});
}

// Senders whose previews were slow are read after a page's other senders: their new previews are
// read only once a friend's has been.
TEST(LinkPageTest, SendersThatWereSlowAreReadAfterTheOthers) {
  testing::TempDir dir;
  Decoders decoders(fakePool(), Decoders::kShareOfTime, kSmallShare);
  const int senders = Decoders::kLinkSendersAtOnce;
  Page slow;
  for (int i = 0; i < senders; ++i) slow.add("spin " + std::to_string(i), "handle:s" + std::to_string(i));
  view(decoders, slow);
  for (int i = 0; i < senders; ++i) ASSERT_TRUE(decoders.failedLinks().slow("handle:s" + std::to_string(i))) << i;

  // Their new previews come first in the page; a friend's preview makes the file they look for.
  Page next;
  for (int i = 0; i < senders; ++i) next.add("await " + dir.file("read"), "handle:s" + std::to_string(i));
  for (int i = 0; i < senders; ++i)
    next.add("touch " + dir.file("read") + " https://friend.example/" + std::to_string(i), "handle:f" + std::to_string(i));
  const Links links = view(decoders, next).links;
  for (int i = 0; i < senders; ++i) {
    EXPECT_NE(links[static_cast<size_t>(i)], std::optional<std::string>("https://early.example/")) << i;
    EXPECT_EQ(links[static_cast<size_t>(senders + i)], "https://friend.example/" + std::to_string(i)) << i;
  }
}

TEST(FailedLinksTest, TheOldestAreForgottenPastTheBound) {
  FailedLinks failed;
  const auto digest = [](size_t i) { return FailedLinks::digestOf("payload " + std::to_string(i)); };
  for (size_t i = 0; i <= FailedLinks::kMaxPreviews; ++i) failed.remember("handle:a", digest(i));
  EXPECT_FALSE(failed.failed("handle:a", digest(0)));
  EXPECT_TRUE(failed.failed("handle:a", digest(1)));
  EXPECT_TRUE(failed.failed("handle:a", digest(FailedLinks::kMaxPreviews)));
  EXPECT_FALSE(failed.failed("handle:b", digest(1)));
  for (size_t i = 0; i <= FailedLinks::kMaxSenders; ++i) failed.rememberSlow("handle:" + std::to_string(i));
  EXPECT_FALSE(failed.slow("handle:0"));
  EXPECT_TRUE(failed.slow("handle:1"));
}

}  // namespace
}  // namespace messagesd
