/*
 * Checks AppleScriptSender against a shell script put in place of its program; the fixture records
 * every argument the sender passes, then runs a chosen answer. The tests pin the argument layout:
 * the fixed script lines, then "--", the text, the mode and the target. They also pin how exit
 * status and stderr map to HelperError codes and messages. Further tests cover killing and reaping
 * the child when the deadline passes, and a std::system_error when the program cannot start.
 */
#include "send/apple_script_sender.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "base/helper_error.h"
#include "tests/support/fake_program.h"
#include "tests/support/fixture_db.h"

namespace messagesd {
namespace {

using namespace std::chrono_literals;
using testing::readLines;
using testing::TempDir;
using testing::writeScript;

// These -e lines come first in every send, in this order; each test expects them unchanged before
// its own four arguments.
const std::vector<std::string> kScriptArguments = {
    "-e", "on run argv",
    "-e", "set theText to item 1 of argv",
    "-e", "set theMode to item 2 of argv",
    "-e", "set theTarget to item 3 of argv",
    "-e", "tell application \"Messages\"",
    "-e", "if theMode is \"chat\" then",
    "-e", "send theText to chat id theTarget",
    "-e", "else",
    "-e", "set theService to 1st account whose service type = iMessage",
    "-e", "send theText to participant theTarget of theService",
    "-e", "end if",
    "-e", "end tell",
    "-e", "end run",
};

// The message both automation_denied cases must produce.
const char* const kDenied =
    "macOS hasn't allowed zelk-messages to control Messages (System Settings → Privacy & Security → Automation)";

// A stand-in for osascript: records its arguments one per line, then runs `answer`.
class FakeOsascript : public ::testing::Test {
 protected:
  std::string program(const std::string& answer) {
    std::string path = dir_.file("osascript");
    // Each argument is appended to the argv file on a line of its own, so readLines gives one
    // entry per argument as long as no argument holds a newline.
    writeScript(path, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + dir_.file("argv") + "'; done\n" + answer);
    return path;
  }
  std::vector<std::string> argv() { return readLines(dir_.file("argv")); }

  TempDir dir_;
};

// The text comes after "--" and is expected verbatim, even though it begins with "-n".
TEST_F(FakeOsascript, ChatTargetGetsTheScriptThenTheTextModeAndGuid) {
  AppleScriptSender sender(program("exit 0"));
  sender.send("-n looks like an option", "iMessage;+;chat123", std::nullopt);
  auto expected = kScriptArguments;
  expected.insert(expected.end(), {"--", "-n looks like an option", "chat", "iMessage;+;chat123"});
  EXPECT_EQ(argv(), expected);
}

TEST_F(FakeOsascript, ParticipantTargetGetsTheParticipantMode) {
  AppleScriptSender sender(program("exit 0"));
  sender.send("hi", std::nullopt, "+15551234567");
  auto expected = kScriptArguments;
  expected.insert(expected.end(), {"--", "hi", "participant", "+15551234567"});
  EXPECT_EQ(argv(), expected);
}

// With neither a chat nor a participant, the mode is still "participant" and the target is an
// empty argument. That makes four arguments after the script lines, and the last two are checked.
TEST_F(FakeOsascript, NoTargetAtAllSendsAnEmptyParticipant) {
  AppleScriptSender sender(program("exit 0"));
  sender.send("hi", std::nullopt, std::nullopt);
  auto args = argv();
  ASSERT_EQ(args.size(), kScriptArguments.size() + 4);
  EXPECT_EQ(args[args.size() - 2], "participant");
  EXPECT_EQ(args.back(), "");
}

// Exit status 0 counts as sent even when stderr holds the -1743 that a failing run classifies as
// automation_denied.
TEST_F(FakeOsascript, SuccessIgnoresWhateverTheScriptPrinted) {
  AppleScriptSender sender(program("echo 'execution error: not authorized (-1743)' >&2\necho output\nexit 0"));
  EXPECT_NO_THROW(sender.send("hi", "chat", std::nullopt));
}

// name becomes the instantiated test's suffix, answer is the script body run after the arguments
// are recorded, and code and message are what send must throw.
struct FailureCase {
  const char* name;
  std::string answer;
  const char* code;
  std::string message;
};

class SenderFailure : public FakeOsascript, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SenderFailure, ClassifiesTheFailure) {
  AppleScriptSender sender(program(GetParam().answer));
  try {
    sender.send("hi", "chat", std::nullopt);
    ADD_FAILURE() << "sent";
  } catch (const HelperError& e) {
    EXPECT_EQ(e.code(), GetParam().code);
    EXPECT_EQ(e.message(), GetParam().message);
  }
}

// A failing run with -1743 or "NOT Authorized" on stderr gives automation_denied. Other stderr
// text is trimmed, held to 300 characters counted as code points, and has invalid bytes replaced
// by U+FFFD. Empty or blank-only stderr gives "osascript exited" plus the status, and stdout is
// never classified.
INSTANTIATE_TEST_SUITE_P(
    Answers, SenderFailure,
    ::testing::Values(
        FailureCase{"AutomationErrorNumber",
                    "echo '29:120: execution error: Not allowed to send Apple events to Messages. (-1743)' >&2\nexit 1",
                    "automation_denied", kDenied},
        FailureCase{"NotAuthorizedInAnyCase", "echo 'Application is NOT Authorized to send' >&2\nexit 1",
                    "automation_denied", kDenied},
        FailureCase{"OtherErrorIsTrimmed", "printf '\\n  execution error: Messages got an error: Can’t get chat id.  \\n\\n' >&2\nexit 1",
                    "send_failed", "execution error: Messages got an error: Can’t get chat id."},
        FailureCase{"LongErrorIsCutTo300Characters", "head -c 500 /dev/zero | tr '\\0' 'x' >&2\nexit 1",
                    "send_failed", std::string(300, 'x')},
        FailureCase{"LongErrorCutCountsCharactersNotBytes", "i=0; while [ $i -lt 400 ]; do printf 'é' >&2; i=$((i+1)); done\nexit 1",
                    "send_failed", [] {
                      // Expected result of the cut: 400 two-byte "é" on stderr are held to 300
                      // characters, which is 600 bytes rather than 300.
                      std::string s;
                      for (int i = 0; i < 300; ++i) s += "é";
                      return s;
                    }()},
        FailureCase{"InvalidUtf8IsReplaced", "printf 'bad \\377 byte' >&2\nexit 2", "send_failed",
                    "bad \uFFFD byte"},
        FailureCase{"SilentFailureGivesTheStatus", "exit 1", "send_failed", "osascript exited 1"},
        FailureCase{"OnlyBlankErrorGivesTheStatus", "printf ' \\n\\t\\n' >&2\nexit 7", "send_failed",
                    "osascript exited 7"},
        FailureCase{"OutputIsNotTheError", "echo 'something on stdout (-1743)'\nexit 4", "send_failed",
                    "osascript exited 4"}),
    [](const auto& info) { return std::string(info.param.name); });

// The fake writes its own shell pid and then loops forever, so the test can inspect the child
// after send throws.
TEST_F(FakeOsascript, NoAnswerBeforeTheDeadlineFailsAndStopsTheChild) {
  // A deadline a loaded machine cannot reach before the fake has written its pid.
  AppleScriptSender sender(program("echo $$ > '" + dir_.file("pid") + "'\nwhile :; do sleep 0.05; done"), 5s);
  try {
    sender.send("hi", "chat", std::nullopt);
    ADD_FAILURE() << "sent";
  } catch (const HelperError& e) {
    EXPECT_EQ(e.code(), "send_failed");
    EXPECT_EQ(e.message(), "Messages didn't answer within 45 s (an Automation prompt may be waiting on the Mac)");
  }
  pid_t pid = std::stoi(testing::readFile(dir_.file("pid")));
  // Signal 0 fails with ESRCH only once the process has been both killed and waited for; an
  // unreaped zombie would still accept it.
  EXPECT_EQ(::kill(pid, 0), -1);  // gone, and reaped: no zombie left to signal
  EXPECT_EQ(errno, ESRCH);
}

// A program path that does not exist surfaces as std::system_error carrying ENOENT, not as a
// HelperError.
TEST(AppleScriptSender, MissingProgramThrowsTheSystemFailure) {
  TempDir dir;
  AppleScriptSender sender(dir.file("no-osascript"));
  try {
    sender.send("hi", "chat", std::nullopt);
    ADD_FAILURE() << "sent";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST(AppleScriptSender, WithoutOsascriptOnThisMachineTheSendCannotStart) {
  // Runs only where AppleScriptSender::kProgram is not executable; the default-constructed sender
  // must then fail to start.
  if (::access(AppleScriptSender::kProgram, X_OK) == 0) GTEST_SKIP() << "this machine has osascript";
  AppleScriptSender sender;
  EXPECT_THROW(sender.send("hi", "chat", std::nullopt), std::system_error);
}

}  // namespace
}  // namespace messagesd
