// send-test: sends one fixed message to one of the user's own addresses.
#include <algorithm>
#include <cctype>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_line.h"
#include "app/modes.h"
#include "app/store.h"
#include "base/helper_error.h"
#include "send/message_sender.h"
#include "store/chat_store.h"
#include "store/handles.h"

namespace messagesd {
namespace {

constexpr const char* kTestText = "Zelk test: sending from your Mac works.";

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

bool confirmed(const std::optional<std::string>& line) {
  return line && !line->empty() && std::tolower(static_cast<unsigned char>((*line)[0])) == 'y';
}

int reportFailure(Console& console, const std::string& code, const std::string& message, int exitCode) {
  printJSON(console, {{"sent", false}, {"error", {{"code", code}, {"message", message}}}});
  return exitCode;
}

}  // namespace

int runSendTest(const Invocation& invocation, Console& console, MessageSender& sender) {
  const auto to = arg(invocation.args, "--to");
  if (!to) {
    std::vector<std::string> own;
    try {
      own = openChatStore(invocation.dbPath)->selfHandles();
    } catch (const std::exception&) {
      own.clear();
    }
    printJSON(console, {{"own", own}, {"sent", false}});
    std::string message = "send-test needs --to <one of your own addresses>";
    if (!own.empty()) message += ": " + joined(own);
    return fail(console, message, 4);
  }

  try {
    auto store = openChatStore(invocation.dbPath);
    const auto own = store->selfHandles();
    const std::string key = Handles::key(*to);
    bool mine = std::any_of(own.begin(), own.end(), [&](const std::string& a) { return Handles::key(a) == key; });
    if (!mine) {
      return fail(console,
                  *to + " isn't one of your own addresses (" + (own.empty() ? "none found" : joined(own)) +
                      "); send-test only messages yourself",
                  4);
    }
    if (!hasArgument(invocation.args, "--yes")) {
      console.err("Send a test iMessage to your own address " + *to + "? [y/N] ");
      if (!confirmed(console.readLine())) return fail(console, "not sent", 1);
    }
    auto target = store->sendTarget(std::nullopt, *to, Visibility::all());
    sender.send(kTestText, target.chat, target.participant);
    printJSON(console, {{"sent", true}, {"to", *to}});
    return 0;
  } catch (const HelperError& e) {
    return reportFailure(console, e.code(), e.message(), e.code() == "automation_denied" ? 5 : 1);
  } catch (const std::exception& e) {
    // Not one of ours (the sending program could not start, say): reported the way the socket
    // server reports such failures.
    return reportFailure(console, "db", e.what(), 1);
  }
}

}  // namespace messagesd
