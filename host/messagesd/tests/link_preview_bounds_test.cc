// Link-preview payloads that cost the property-list library far more than their size: too many
// values for their bytes, tags it reads otherwise than they look, and arrays it walks slowly; and
// links that would cost a reply far more than a link is worth.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content/link_preview.h"
#include "decoder/decoders.h"
#include "tests/support/chat_store_fixture.h"
#include "tests/support/patience.h"
#include "tests/support/plist_parse_count.h"
#include "tests/support/plist_payloads.h"

namespace messagesd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Bytes;

const std::string kUrl = "https://example.com/a";

// An XML archive whose "$objects" array holds `count` times true and the address: count + 4
// values and keys.
Bytes xmlOfTrues(size_t count) {
  std::string s = "<plist><dict><key>$objects</key><array>";
  for (size_t i = 0; i < count; ++i) s += "<true/>";
  s += "<string>" + kUrl + "</string></array></dict></plist>";
  return Bytes(s.begin(), s.end());
}

TEST(LinkPreviewBoundsTest, PayloadsThatBuildTooManyValuesOrNestDeepNeverReachTheLibrary) {
  struct Case {
    const char* name;
    Bytes payload;
    bool read;
  } cases[] = {
      {"true 520,000 times (520 KB)", testing::wideLinkPreviewPayload(kUrl, 520'000), false},
      {"true 49,990 times", testing::wideLinkPreviewPayload(kUrl, 49'990), true},
      {"an array of 700 referred to 700 times (1.5 KB)", testing::fanOutLinkPreviewPayload(kUrl, 700), false},
      {"an array of 200 referred to 200 times", testing::fanOutLinkPreviewPayload(kUrl, 200), true},
      {"xml of 50,000 values and keys", xmlOfTrues(50'000 - 4), true},
      {"xml of 50,001 values and keys", xmlOfTrues(50'001 - 4), false},
      {"arrays nested 120,000 deep, a NUL in each tag, never closed (960 KB)",
       testing::nulNestedLinkPreviewPayload(kUrl, 120'000, false), false},
      {"arrays nested 62 deep, a NUL in each tag", testing::nulNestedLinkPreviewPayload(kUrl, 62), true},
      {"arrays nested 63 deep, a NUL in each tag", testing::nulNestedLinkPreviewPayload(kUrl, 63), false},
  };
  for (const auto& c : cases) {
    const size_t before = testing::plistParses();
    EXPECT_EQ(LinkPreview::url(c.payload), c.read ? std::optional<std::string>(kUrl) : std::nullopt) << c.name;
    EXPECT_EQ(testing::plistParses() - before, c.read ? 1u : 0u) << c.name;
  }
}

// This thread's CPU time for the fastest of `times` runs of `work`.
double fastestCpuSeconds(int times, const std::function<void()>& work) {
  double best = 1e9;
  for (int i = 0; i < times; ++i) {
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    work();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    best = std::min(best, static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) * 1e-9);
  }
  return best;
}

// The address comes last, after 32 times as many values in the large payload as in the small one.
// Stepping through the array takes 32 times as long; fetching each value by its index, which walks
// from the first value every time, took a thousand times as long.
TEST(LinkPreviewBoundsTest, TheArrayIsWalkedInTimeInProportionToItsLength) {
  const Bytes small = testing::wideLinkPreviewPayload(kUrl, 1'500);
  const Bytes large = testing::wideLinkPreviewPayload(kUrl, 48'000);
  ASSERT_EQ(LinkPreview::url(small), kUrl);
  ASSERT_EQ(LinkPreview::url(large), kUrl);
  const double smallSeconds = fastestCpuSeconds(20, [&] { LinkPreview::url(small); });
  const double largeSeconds = fastestCpuSeconds(3, [&] { LinkPreview::url(large); });
  EXPECT_LT(largeSeconds, 200 * smallSeconds) << smallSeconds << " s then " << largeSeconds << " s";
}

std::string times(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kBase = "https://e.example/";  // 18 characters
constexpr std::string_view kCombining = "\xCC\x81";  // U+0301: a character with what comes before it

// One character of a megabyte: the address and 520,000 combining marks on its last character.
const std::string kMegabyteCharacter = kBase + times(kCombining, 520'000);

// The real link decoder, in the confinement this machine gives.
std::shared_ptr<Decoders> linkDecoders() {
  return std::make_shared<Decoders>(std::make_shared<DecoderPool>(
      DecoderPool::Options{.program = ZELK_MESSAGES_DECODER, .linkProgram = ZELK_LINK_DECODER}));
}

TEST(LinkBoundsTest, ALinkIsBoundedInCharactersAndInBytes) {
  // Exactly the bound in bytes, in 1,378 characters: 1,358 of three bytes and 2 of two.
  const std::string bound = kBase + times("\xE3\x81\x82", 1358) + times("\xC3\xA9", 2);
  ASSERT_EQ(bound.size(), LinkPreview::maxLinkBytes);
  const struct {
    const char* name;
    std::vector<std::string> objects;
    std::optional<std::string> link;
  } cases[] = {
      {"one character of 1 MB", {kMegabyteCharacter}, std::nullopt},
      {"2,000 combining marks: 18 characters, 4,018 bytes", {kBase + times(kCombining, 2000)},
       kBase + times(kCombining, 2000)},
      {"exactly the bound in bytes", {bound}, bound},
      {"a byte past it", {bound + "a"}, std::nullopt},
      {"2,000 characters", {kBase + std::string(1982, 'a')}, kBase + std::string(1982, 'a')},
      {"2,001 characters", {kBase + std::string(1983, 'a')}, std::nullopt},
      {"a tab within", {kBase + "a\tb"}, std::nullopt},
      {"one past the bound, then one within", {kMegabyteCharacter, "https://ok.example/"}, "https://ok.example/"},
  };
  std::vector<Bytes> payloads;
  std::vector<Decoders::LinkPayload> page;
  for (const auto& c : cases) payloads.push_back(testing::linkPreviewPayload(c.objects));
  for (const Bytes& p : payloads) page.push_back({{reinterpret_cast<const char*>(p.data()), p.size()}, "handle:a"});
  const std::vector<std::optional<std::string>> links = linkDecoders()->linkUrls(page, 1s, testing::kPatience);
  ASSERT_EQ(links.size(), std::size(cases));
  // Compared whole, told by their sizes: a link of a megabyte would fill the log.
  const auto told = [](const std::optional<std::string>& link) {
    return link ? std::to_string(link->size()) + " bytes" : std::string("none");
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(links[i] == cases[i].link) << cases[i].name << ": " << told(links[i]);
    const std::optional<std::string> here = LinkPreview::url(payloads[i]);
    EXPECT_TRUE(here == cases[i].link) << cases[i].name << ": " << told(here);
  }
}

// A reply holds links of a few KiB at most, however the payloads are made: here the longest a link
// may be once written in JSON (each quote written as two bytes), and links of a megabyte.
class LinkReplyTest : public testing::ChatStoreTest {};

TEST_F(LinkReplyTest, AHundredPreviewsAnswerAFewHundredKilobytesWhateverTheirPayloads) {
  // 2,000 characters: 1,982 quotes, the last of them with 1,048 combining marks, 4,096 bytes.
  const std::string quoted = kBase + std::string(1982, '"') + times(kCombining, 1048);
  ASSERT_EQ(quoted.size(), LinkPreview::maxLinkBytes);
  const int64_t chat = direct("+15551234567");
  const Bytes payloads[] = {testing::linkPreviewPayload({kMegabyteCharacter}), testing::linkPreviewPayload({quoted})};
  for (int i = 0; i < 100; ++i) {
    fx_.addMessage({.chat = chat, .date = testing::nanosAgo(600 - i), .sender = "+15551234567",
                    .balloonBundleId = "com.apple.messages.URLBalloonProvider", .payload = payloads[i % 10 == 0 ? 0 : 1]});
  }
  ChatStore s = store();
  s.setLinkDecoder(ChatStore::linksThrough(linkDecoders()));
  const json page = s.readThread("iMessage;-;+15551234567", std::nullopt, 100, std::nullopt, 1, Visibility::all());
  ASSERT_EQ(page["messages"].size(), 100u);
  int linked = 0;
  for (const json& m : page["messages"]) linked += m.contains("link") ? 1 : 0;
  EXPECT_EQ(linked, 90);
  EXPECT_LT(page.dump().size(), size_t{640} << 10);
}

}  // namespace
}  // namespace messagesd
