/*
 * Builds the osascript command line for one send, runs it as a child under a deadline, and turns
 * the outcome into a HelperError: a timeout, an automation refusal recognised in the error text,
 * any other error text, or a bare exit status. arguments is static and pure, so its output can be
 * checked without starting a process.
 */
#include "send/apple_script_sender.h"

#include "base/child_process.h"
#include "base/helper_error.h"
#include "base/text.h"

namespace messagesd {

namespace {

// Passed as separate -e options; the message text travels only as a run-handler argument after
// "--", never inside the script source.
const char* const kScript[] = {
    "on run argv",
    "set theText to item 1 of argv",
    "set theMode to item 2 of argv",
    "set theTarget to item 3 of argv",
    "tell application \"Messages\"",
    "if theMode is \"chat\" then",
    "send theText to chat id theTarget",
    "else",
    "set theService to 1st account whose service type = iMessage",
    "send theText to participant theTarget of theService",
    "end if",
    "end tell",
    "end run",
};


}  // namespace

AppleScriptSender::AppleScriptSender(std::string program, std::chrono::milliseconds deadline)
    : program_(std::move(program)), deadline_(deadline) {}

std::vector<std::string> AppleScriptSender::arguments(const std::string& text, const std::optional<std::string>& chat,
                                                      const std::optional<std::string>& participant) {
  std::vector<std::string> args;
  for (const char* line : kScript) {
    args.emplace_back("-e");
    args.emplace_back(line);
  }
  args.emplace_back("--");
  args.push_back(text);
  // With no chat, an absent participant becomes an empty target rather than a missing argument, so
  // the script always receives three items.
  if (chat) {
    args.emplace_back("chat");
    args.push_back(*chat);
  } else {
    args.emplace_back("participant");
    args.push_back(participant.value_or(""));
  }
  return args;
}

void AppleScriptSender::send(const std::string& text, const std::optional<std::string>& chat,
                             const std::optional<std::string>& participant) {
  ChildOptions options;
  options.deadline = deadline_;
  ChildResult r = runChild(program_, arguments(text, chat, participant), options);
  if (r.timedOut)
    throw HelperError("send_failed",
                      "Messages didn't answer within 45 s (an Automation prompt may be waiting on the Mac)");
  // A child killed by a signal counts as a failure even when its status reads zero.
  if (!r.signaled && r.status == 0) return;
  const std::string error = text::trim(text::repairUtf8(r.err));
  // Both checks look at the trimmed, UTF-8-repaired error output; the phrase is matched in any
  // case.
  if (error.find("-1743") != std::string::npos || text::lower(error).find("not authorized") != std::string::npos)
    throw HelperError("automation_denied",
                      "macOS hasn't allowed zelk-messages to control Messages (System Settings → Privacy & "
                      "Security → Automation)");
  // Error text is capped at 300 characters; with none at all, only the exit status is reported.
  if (!error.empty()) throw HelperError("send_failed", text::prefixCharacters(error, 300));
  throw HelperError("send_failed", "osascript exited " + std::to_string(r.status));
}

}  // namespace messagesd
