/*
 * Checks that LineFramer cuts a stream of reads into newline-ended lines, handing each non-empty
 * line to a callback in order and holding any unterminated remainder. The checks expect feed to
 * return false once the held remainder passes 65536 bytes, with the limit measured only after a
 * read's complete lines are cut. The parameterized cases feed their reads in order, and a last
 * test uses pending() to check what is held.
 */
#include "service/line_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace messagesd {
namespace {

struct FramingCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> lines;
  bool keepsOpen;
};

std::string bytes(size_t n, char c = 'a') { return std::string(n, c); }

class LineFramerTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(LineFramerTest, CutsLinesAndEnforcesTheLimit) {
  const FramingCase& c = GetParam();
  LineFramer framer;
  std::vector<std::string> lines;
  bool open = true;
  for (const auto& read : c.reads) {
    // Feeding stops at the first false, so reads after a close are never fed, and open reports the
    // last answer.
    open = framer.feed(read, [&](std::string_view line) { lines.emplace_back(line); });
    if (!open) break;
  }
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(open, c.keepsOpen);
}

// Reads of 16384 bytes, as the connection reader makes them.
std::vector<std::string> inReads(const std::string& all) {
  std::vector<std::string> out;
  // With 16384-byte reads, 70000 bytes plus a newline arrive as four full reads (65536 bytes held,
  // exactly the limit) and a fifth of 4465 bytes that holds the newline, so the line is cut before
  // the limit is checked; without the newline the fifth read leaves 70000 bytes held and closes.
  for (size_t at = 0; at < all.size(); at += 16384) out.push_back(all.substr(at, 16384));
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineFramerTest,
    ::testing::Values(
        FramingCase{"TwoLinesInOneRead", {"a\nb\n"}, {"a", "b"}, true},
        FramingCase{"EmptyLinesAreSkipped", {"\n\na\n\n\nb\n"}, {"a", "b"}, true},
        FramingCase{"LineSplitAcrossReads", {"ab", "c", "d\ne"}, {"abcd"}, true},
        FramingCase{"UnterminatedRemainderIsHeld", {"abc"}, {}, true},
        FramingCase{"ExactlyTheLimitPendingStaysOpen", {bytes(65536)}, {}, true},
        FramingCase{"OneByteOverTheLimitCloses", {bytes(65536), "x"}, {}, false},
        FramingCase{"LongLineWhoseNewlineComesInTheSameRead", inReads(bytes(70000) + "\n"), {bytes(70000)}, true},
        FramingCase{"SeventyThousandBytesWithoutNewlineClose", inReads(bytes(70000)), {}, false},
        FramingCase{"LimitCountsOnlyWhatIsLeftAfterCompleteLines",
                    {bytes(60000) + "\n" + bytes(60000), bytes(5536)}, {bytes(60000)}, true}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

// The callback checks the count seen so far, so "one" must be handed out before "two" is cut, and
// "three" is held as 5 pending bytes.
TEST(LineFramer, LinesAreHandedOutBeforeTheNextIsLookedFor) {
  LineFramer framer;
  std::vector<std::string> seen;
  framer.feed("one\ntwo\nthree", [&](std::string_view line) {
    seen.emplace_back(line);
    EXPECT_EQ(seen.size(), line == "one" ? 1u : 2u);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(framer.pending(), 5u);
}

}  // namespace
}  // namespace messagesd
