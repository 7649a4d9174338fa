// Option lookup and the number forms of the command line.
#include "app/command_line.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/console.h"
#include "tests/recording_console.h"

namespace messagesd {
namespace {

// arg scans every element, the program path included, for the first exact match and answers the
// element after it, so the answer can itself be an option word; a match in the last place, or no
// match, gives nullopt.
TEST(CommandLine, ArgTakesTheValueAfterTheFirstMatchUnchanged) {
  // "--socket" first stands at index 2 with "--db" after it, and "--db" first stands at index 3
  // with "--db" again at index 4, so both lookups answer "--db" and never reach "/a.db" or
  // "/second".
  const std::vector<std::string> args{"/bin/zelk-messages", "serve", "--socket", "--db", "--db", "/a.db",
                                      "--socket", "/second", "--max-days"};
  struct Case {
    const char* option;
    std::optional<std::string> value;
  } cases[] = {
      {"--socket", "--db"},         // a value that looks like an option is still the value
      {"--db", "--db"},             // the first match wins
      {"--max-days", std::nullopt}, // last argument: no value
      {"--parent-pid", std::nullopt},
      {"--socket=/x", std::nullopt},
      {"/bin/zelk-messages", "serve"},  // the program path is searched too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    EXPECT_EQ(arg(args, c.option), c.value);
  }
  // An option joined to its value with "=" is one element, and arg does not split it, so
  // "--socket" finds no match.
  EXPECT_EQ(arg({"zelk-messages", "serve", "--socket=/x"}, "--socket"), std::nullopt);
}

// Accepted text is at most one sign followed by one or more decimal digits, with no spaces, hex or
// exponent, and it must fit the target width; "2147483648" fits 64 bits but is one past INT32_MAX,
// while "-2147483648" is exactly INT32_MIN.
TEST(CommandLine, DecimalNumbersTakeAnOptionalSignAndDigitsOnlyWithinRange) {
  struct Case {
    const char* text;
    std::optional<int64_t> as64;
    std::optional<int32_t> as32;
  } cases[] = {
      {"5", 5, 5},
      {"+5", 5, 5},
      {"-5", -5, -5},
      {"007", 7, 7},
      {"0", 0, 0},
      {"5x", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-5", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", 2147483648LL, std::nullopt},
      {"-2147483648", -2147483648LL, INT32_MIN},
      {"9223372036854775807", INT64_MAX, std::nullopt},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
  };
  // The same text goes through both parsers, so each row also shows where the 32-bit range cuts
  // off what the 64-bit parser accepts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseInt64(c.text), c.as64);
    EXPECT_EQ(parseInt32(c.text), c.as32);
  }
}

// requestedMaxDays answers 30 whenever the value after --max-days is missing or parseInt64 rejects
// it; any number parseInt64 accepts, negative or huge, is passed on as is.
TEST(CommandLine, MaxDaysFallsBackTo30WhenAbsentOrUnreadable) {
  struct Case {
    std::vector<std::string> tail;
    int64_t days;
  } cases[] = {
      {{}, 30},
      {{"--max-days"}, 30},
      {{"--max-days", "abc"}, 30},
      {{"--max-days", "+5"}, 5},
      {{"--max-days", "5x"}, 30},
      {{"--max-days", "99999999999999999999"}, 30},
      {{"--max-days", "9999999999"}, 9999999999LL},  // clamped later by the server's config
      {{"--max-days", "-3"}, -3},
  };
  // Each tail goes after the program path and the "serve" mode, as a real command line would have
  // it.
  for (const auto& c : cases) {
    std::vector<std::string> args{"zelk-messages", "serve"};
    args.insert(args.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(requestedMaxDays(args), c.days) << ::testing::PrintToString(c.tail);
  }
}

// The test sets HOME for the whole process and puts it back afterwards, so tests that run later
// see the original value.
TEST(CommandLine, TheDefaultDatabaseLiesUnderTheHomeFolder) {
  const char* saved = std::getenv("HOME");
  std::string restore = saved ? saved : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(defaultDatabasePath(), "/home/someone/Library/Messages/chat.db");
  // If HOME was unset before, it is unset again rather than left as an empty string.
  if (saved) setenv("HOME", restore.c_str(), 1); else unsetenv("HOME");
}

// Matching is exact and case-sensitive: "Serve", a trailing space and the prefix "send" are all
// rejected.
TEST(CommandLine, OnlyTheFiveModesAreModes) {
  for (const char* mode : {"serve", "check", "contacts-auth", "speech-auth", "send-test"}) {
    EXPECT_TRUE(isMode(mode)) << mode;
  }
  for (const char* other : {"", "--help", "Serve", "serve ", "send", "help"}) {
    EXPECT_FALSE(isMode(other)) << other;
  }
}

// Output is one line with keys sorted at every level and no spaces. The 0xff byte is not valid
// UTF-8, and it makes printJSON write nothing at all, not even the newline.
TEST(Console, PrintJSONWritesCompactSortedKeysAndNothingForUnserialisableText) {
  testing::RecordingConsole console;
  printJSON(console, {{"snapshot", false}, {"access", true}, {"db", "/x y"}, {"nested", {{"b", 1}, {"a", 2}}}});
  EXPECT_EQ(console.outText, "{\"access\":true,\"db\":\"/x y\",\"nested\":{\"a\":2,\"b\":1},\"snapshot\":false}\n");
  // Cleared so that the second check sees only what the second call wrote.
  console.outText.clear();
  printJSON(console, {{"name", std::string("bad \xff byte")}});
  EXPECT_EQ(console.outText, "");
}

// fail writes only to the error stream, adds the program-name prefix, and returns the code it was
// given unchanged.
TEST(Console, FailWritesOnePrefixedLineAndGivesBackTheCode) {
  testing::RecordingConsole console;
  EXPECT_EQ(fail(console, "not sent", 1), 1);
  EXPECT_EQ(console.errText, "zelk-messages: not sent\n");
  EXPECT_EQ(console.outText, "");
}

}  // namespace
}  // namespace messagesd
