// A link preview's payload is read as a text is: at most the bound LinkPreview reads and one byte
// more, so a payload over it gives no link without being loaded.
#include <gtest/gtest.h>

#include "content/link_preview.h"
#include "tests/support/chat_store_fixture.h"
#include "tests/support/plist_payloads.h"
#include "tests/support/resident_peak.h"

namespace messagesd {
namespace {

using nlohmann::json;
using testing::Bytes;
using testing::FixtureDb;
using testing::nanosAgo;
using testing::TempDir;

constexpr const char* kBalloon = "com.apple.messages.URLBalloonProvider";

class PreviewPayloadTest : public testing::ChatStoreTest {};

TEST_F(PreviewPayloadTest, APayloadOfTheBoundGivesItsLinkAndOneByteMoreNone) {
  const int64_t chat = direct("+15551234567");
  const std::string url = "https://example.com/a";
  const size_t bound = LinkPreview::maxPayloadBytes;
  const Bytes payloads[] = {
      testing::linkPreviewPayloadOfSize(url, bound, false),
      testing::linkPreviewPayloadOfSize(url, bound + 1, false),
      testing::linkPreviewPayloadOfSize(url, bound, true),
      testing::linkPreviewPayloadOfSize(url, bound + 1, true),
      {},
  };
  for (size_t i = 0; i < std::size(payloads); ++i) {
    if (i + 1 < std::size(payloads)) {
      ASSERT_EQ(payloads[i].size(), i % 2 == 0 ? bound : bound + 1) << i;
    }
    fx_.addMessage({.chat = chat, .date = nanosAgo(600 - static_cast<double>(i)), .sender = "+15551234567",
                    .balloonBundleId = kBalloon, .payload = payloads[i]});
  }
  const json page = store().readThread("iMessage;-;+15551234567", std::nullopt, 100, std::nullopt, 1, Visibility::all());
  ASSERT_EQ(page["messages"].size(), std::size(payloads));
  for (size_t i = 0; i < std::size(payloads); ++i) {
    const bool linked = i + 1 < std::size(payloads) && i % 2 == 0;
    EXPECT_EQ(page["messages"][i].contains("link"), linked) << i;
    if (linked) {
      EXPECT_EQ(page["messages"][i]["link"], url) << i;
    }
  }
}

// Loading the whole payload took twice its size: SQLite's copy and the reader's.
TEST(PreviewPayloadMemoryTest, AThreadWithA64MiBPayloadTakesTheMemoryOfOneWithASmallOne) {
  struct Db {
    TempDir dir;
    std::string path = dir.file("chat.db");
  };
  auto fill = [](const std::string& path, size_t bytes) {
    FixtureDb fx(path);
    fx.exec("PRAGMA synchronous = OFF");
    const int64_t chat = fx.addChat({.guid = "iMessage;-;a@x.com", .identifier = "a@x.com", .handles = {"a@x.com"}});
    const int64_t id = fx.addMessage({.chat = chat, .date = nanosAgo(100), .sender = "a@x.com",
                                      .balloonBundleId = kBalloon, .payload = Bytes{0}});
    fx.exec("UPDATE message SET payload_data = zeroblob(" + std::to_string(bytes) + ") WHERE ROWID = " +
            std::to_string(id));
  };
  Db small, big;
  fill(small.path, 4096);
  fill(big.path, size_t{64} << 20);
  auto rise = [](const std::string& path) {
    return testing::residentPeakRise([&] {
      ChatStore s(path, testing::fixedNow);
      json page = s.readThread("iMessage;-;a@x.com", std::nullopt, 10, std::nullopt, 1, Visibility::all());
      if (page["messages"].size() != 1 || page["messages"][0].contains("link")) throw std::runtime_error("wrong page");
    });
  };
  const int64_t smallRise = rise(small.path);
  const int64_t bigRise = rise(big.path);
  EXPECT_LT(bigRise, 2 * smallRise + (16 << 20)) << smallRise << " then " << bigRise;
}

}  // namespace
}  // namespace messagesd
