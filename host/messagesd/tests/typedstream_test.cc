#include "store/typedstream.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "content/link_preview.h"
#include "tests/support/fixture_db.h"
#include "tests/support/plist_parse_count.h"
#include "tests/support/plist_payloads.h"

namespace messagesd {
namespace {

using testing::Bytes;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A string of exactly `n` bytes ending in a multi-byte character when it is long enough.
std::string textOfBytes(size_t n) {
  if (n < 2) return std::string(n, 'a');
  return std::string(n - 2, 'a') + "\xC3\xA9";
}

TEST(TypedstreamTest, TextOfEveryLengthPrefixForm) {
  for (size_t n : {0u, 1u, 127u, 128u, 255u, 256u, 65535u, 65536u, 70000u}) {
    std::string text = textOfBytes(n);
    Bytes body = testing::typedstreamBody(text);
    auto got = Typedstream::text(body);
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(*got, text) << n;
  }
}

TEST(TypedstreamTest, StringAtReadsPrefixesAndBounds) {
  Bytes five = {0x05, 'h', 'e', 'l', 'l', 'o', 0x86};
  auto s = Typedstream::string(0, five);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->value, "hello");
  EXPECT_EQ(s->next, 6u);

  Bytes long300 = {0x81, 0x2C, 0x01};
  long300.insert(long300.end(), 300, 'x');
  s = Typedstream::string(0, long300);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->value.size(), 300u);

  struct Case { const char* name; Bytes bytes; size_t at; } none[] = {
      {"past the end", five, 7},
      {"32-bit length beyond the data", {0x82, 0x00, 0x00, 0x01, 0x00, 'a', 'b'}, 0},
      {"16-bit length cut short", {0x81, 0x05}, 0},
      {"32-bit length cut short", {0x82, 0x01, 0x00, 0x00}, 0},
      {"0x80 marker", {0x80, 'a'}, 0},
      {"0x83 marker", {0x83, 'a'}, 0},
      {"string runs past the end", {0x04, 'a', 'b'}, 0},
      {"invalid UTF-8", {0x02, 0xC3, 0x28}, 0},
      {"cut inside a multi-byte character", {0x01, 0xC3, 0xA9}, 0},
  };
  for (const auto& c : none) EXPECT_FALSE(Typedstream::string(c.at, c.bytes)) << c.name;
}

TEST(TypedstreamTest, TruncatedBodiesNeverReadPastTheEnd) {
  Bytes body = testing::typedstreamBodyWithAttribute(textOfBytes(300), "IMAudioTranscription", "hello there");
  for (size_t n = 0; n <= body.size(); ++n) {
    // An exact-size heap copy lets the address sanitizer catch any read past the end.
    std::vector<uint8_t> cut(body.begin(), body.begin() + static_cast<long>(n));
    auto t = Typedstream::text(cut);
    auto a = Typedstream::attribute("IMAudioTranscription", cut);
    if (n < 17) {
      EXPECT_FALSE(t);
      EXPECT_FALSE(a);
    }
  }
  EXPECT_EQ(Typedstream::attribute("IMAudioTranscription", body), "hello there");
}

TEST(TypedstreamTest, TheFirstBytesOfALongerBodyGiveTheStartOfItsText) {
  std::string text = std::string(300, 'a') + "\xC3\xA9" + std::string(300, 'b');
  Bytes body = testing::typedstreamBody(text);
  // The string's bytes begin after its 0x81 length prefix.
  Bytes bytes = bytesOf(text);
  size_t start = static_cast<size_t>(std::search(body.begin(), body.end(), bytes.begin(), bytes.end()) - body.begin());
  ASSERT_EQ(body[start - 3], 0x81);
  struct Case {
    const char* name;
    size_t bytes;                          // of the body given
    std::optional<std::string> value;      // with `truncated`
    bool cut;
  } cases[] = {
      {"the whole body", body.size(), text, false},
      {"all of the string, not the rest", start + text.size(), text, false},
      {"cut after a whole character", start + 302, std::string(300, 'a') + "\xC3\xA9", true},
      {"cut inside a character", start + 301, std::string(300, 'a'), true},
      {"cut before the first byte", start, "", true},
      {"cut inside the length", start - 1, std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> given(body.begin(), body.begin() + static_cast<long>(c.bytes));
    auto t = Typedstream::text(given, true);
    ASSERT_EQ(t.has_value(), c.value.has_value()) << c.name;
    if (t) {
      EXPECT_EQ(t->value, *c.value) << c.name;
      EXPECT_EQ(t->cut, c.cut) << c.name;
    }
    // Given as a whole body, a string that runs past the end is no string.
    EXPECT_EQ(Typedstream::text(given).has_value(), c.value && !c.cut) << c.name;
  }
  // The bytes given must be valid UTF-8 up to the cut.
  Bytes broken = testing::typedstreamBody("abc\xFF" + std::string(100, 'd'));
  broken.resize(broken.size() - 60);
  EXPECT_FALSE(Typedstream::text(broken, true));
}

TEST(TypedstreamTest, HeaderMustStartWithinTheFirst17Bytes) {
  Bytes body = testing::typedstreamBody("hi there");
  Bytes at16(14, 0);  // header moved from position 2 to position 16
  at16.insert(at16.end(), body.begin(), body.end());
  EXPECT_EQ(Typedstream::text(at16), "hi there");
  Bytes at17(15, 0);
  at17.insert(at17.end(), body.begin(), body.end());
  EXPECT_FALSE(Typedstream::text(at17));
  EXPECT_FALSE(Typedstream::text(bytesOf("not a typedstream body at all, plain text")));
  EXPECT_FALSE(Typedstream::text(bytesOf("streamtyped12345")));  // 16 bytes
}

TEST(TypedstreamTest, EarliestClassNameWins) {
  Bytes mutableFirst = testing::typedstreamBody("from mutable", "NSMutableString");
  EXPECT_EQ(Typedstream::text(mutableFirst), "from mutable");

  // "NSString" before "NSMutableString": the text after "NSString" is taken.
  Bytes b = bytesOf("\x04\x0bstreamtyped____NSString\x01\x2b\x05" "first" "NSMutableString\x01\x2b\x06" "second");
  EXPECT_EQ(Typedstream::text(b), "first");
  Bytes r = bytesOf("\x04\x0bstreamtyped____NSMutableString\x01\x2b\x06" "second" "NSString\x01\x2b\x05" "first");
  EXPECT_EQ(Typedstream::text(r), "second");
}

TEST(TypedstreamTest, MarkerMustFollowWithin96Bytes) {
  std::string head = "\x04\x0bstreamtyped____NSString";
  std::string near = head + std::string(94, '.') + "\x01\x2b\x02ok";
  EXPECT_EQ(Typedstream::text(bytesOf(near)), "ok");
  std::string far = head + std::string(95, '.') + "\x01\x2b\x02ok";
  EXPECT_FALSE(Typedstream::text(bytesOf(far)));
  // The first marker decides even when its string is unusable.
  std::string bad = head + "\x01\x2b\x83" + "\x01\x2b\x02ok";
  EXPECT_FALSE(Typedstream::text(bytesOf(bad)));
}

TEST(TypedstreamTest, AttributeNeedsANonEmptyStringFollowedBy0x86) {
  std::string head = "\x04\x0bstreamtyped____IMAudioTranscription";
  struct Case { const char* name; std::string tail; std::optional<std::string> value; } cases[] = {
      {"value after markers", "\x86\x92\x84\x96\x96\x05hello\x86", "hello"},
      {"empty string only", "\x86\x92\x00\x86", std::nullopt},
      {"not followed by 0x86", "\x86\x92\x05hello\x85", std::nullopt},
      {"string ends the data", "\x86\x05hello", std::nullopt},
      {"too far after the name", std::string(16, '\x90') + "\x05hello\x86", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Typedstream::attribute("IMAudioTranscription", bytesOf(head + c.tail)), c.value) << c.name;
  }
  EXPECT_FALSE(Typedstream::attribute("IMAudioTranscription", testing::typedstreamBody("no attribute")));
}

TEST(LinkPreviewTest, FirstWebAddressOfTheArchive) {
  std::string longUrl = "https://example.com/" + std::string(1981, 'a');  // 2001 characters
  ASSERT_EQ(longUrl.size(), 2001u);
  struct Case { const char* name; std::vector<std::string> objects; bool xml; std::optional<std::string> url; } cases[] = {
      {"ftp then https", {"title", "ftp://example.com/x", "https://example.com/a"}, false, "https://example.com/a"},
      {"too long skipped", {longUrl, "http://example.com/b"}, false, "http://example.com/b"},
      {"xml form", {"https://example.com/x"}, true, "https://example.com/x"},
      {"case-sensitive scheme", {"HTTPS://example.com"}, false, std::nullopt},
      {"no address", {"just text"}, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LinkPreview::url(testing::linkPreviewPayload(c.objects, c.xml)), c.url) << c.name;
  EXPECT_FALSE(LinkPreview::url(bytesOf("garbage that is no property list")));
  EXPECT_FALSE(LinkPreview::url(Bytes{}));
}

TEST(LinkPreviewTest, AnAddressHoldingANulIsSkippedWithoutCrashing) {
  // A non-ASCII character makes the archive store the string as UTF-16, where a NUL can hide:
  // U+0001 is patched to U+0000 after writing.
  Bytes payload = testing::linkPreviewPayload({"https://example.com/\u00e9\x01x", "https://example.com/b"});
  const Bytes marked = {0x00, 0x01, 0x00, 'x'};
  auto at = std::search(payload.begin(), payload.end(), marked.begin(), marked.end());
  ASSERT_NE(at, payload.end());
  at[1] = 0;
  EXPECT_EQ(LinkPreview::url(payload), "https://example.com/b");
}

TEST(LinkPreviewTest, TruncatedPayloadsGiveNothingSafely) {
  Bytes payload = testing::linkPreviewPayload({"https://example.com/a"});
  for (size_t n = 0; n < payload.size(); ++n) {
    std::vector<uint8_t> cut(payload.begin(), payload.begin() + static_cast<long>(n));
    EXPECT_FALSE(LinkPreview::url(cut)) << n;
  }
}

// A keyed archive of exactly `size` bytes whose first web address is `url`, padded after it.
Bytes payloadOfSize(const std::string& url, size_t size, bool xml) {
  size_t padding = size / 2;
  for (int tries = 0; tries < 8; ++tries) {
    Bytes payload = testing::linkPreviewPayload({url, std::string(padding, 'x')}, xml);
    if (payload.size() == size) return payload;
    padding = padding + size - payload.size();
  }
  ADD_FAILURE() << "no payload of " << size << " bytes";
  return {};
}

// Payloads beyond the bounds give no link and never reach the property-list library, whose
// recursion a deep one overflows and whose copies of a shared object multiply; those within the
// bounds give their link as before.
TEST(LinkPreviewTest, PayloadsBeyondTheBoundsNeverReachTheLibrary) {
  const std::string url = "https://example.com/a";
  const size_t mib = size_t{1} << 20;
  std::vector<std::string> shortTexts(20000, "x");  // the writer stores one "x" and refers to it
  shortTexts.push_back(url);
  std::vector<std::string> longTexts(2000, std::string(1000, 'y'));
  longTexts.push_back(url);
  struct Case {
    const char* name;
    Bytes payload;
    bool read;
  } cases[] = {
      {"binary nested 64 deep", testing::nestedLinkPreviewPayload(url, 62), true},
      {"xml nested 64 deep", testing::nestedLinkPreviewPayload(url, 62, true), true},
      {"binary nested 65 deep", testing::nestedLinkPreviewPayload(url, 63), false},
      {"xml nested 65 deep", testing::nestedLinkPreviewPayload(url, 63, true), false},
      {"binary nested 100000 deep", testing::nestedLinkPreviewPayload(url, 99998), false},
      {"xml nested 60000 deep", testing::nestedLinkPreviewPayload(url, 59998, true), false},
      {"arrays shared down a chain of 20", testing::sharedLinkPreviewPayload(url, 20), false},
      {"an array that holds itself", testing::cyclicLinkPreviewPayload(url), false},
      {"a short text referred to 20000 times", testing::linkPreviewPayload(shortTexts), true},
      {"a long text referred to 2000 times", testing::linkPreviewPayload(longTexts), false},
      {"binary of 1 MiB", payloadOfSize(url, mib, false), true},
      {"xml of 1 MiB", payloadOfSize(url, mib, true), true},
      {"binary of 1 MiB and a byte", payloadOfSize(url, mib + 1, false), false},
      {"xml of 1 MiB and a byte", payloadOfSize(url, mib + 1, true), false},
  };
  for (const auto& c : cases) {
    size_t before = testing::plistParses();
    EXPECT_EQ(LinkPreview::url(c.payload), c.read ? std::optional<std::string>(url) : std::nullopt) << c.name;
    EXPECT_EQ(testing::plistParses() - before, c.read ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace messagesd
