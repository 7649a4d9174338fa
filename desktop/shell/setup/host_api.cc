#include "setup/host_api.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <vector>

#include "host/host.h"
#include "platform/process.h"
#include "platform/utf8_text.h"
#include "setup/setup_driver.h"

namespace zelk {
namespace {

const std::map<std::string, std::vector<std::string>>& operations() {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"ai", {"get", "detect", "models", "setKey", "addCustom", "test", "choose", "setAdvanced", "reset",
              "chatgptSignIn", "chatgptSignOut", "chatgptUse"}},
      {"keys", {"status", "save", "remove", "recheck"}},
      {"messages", {"status", "install", "open-settings", "reveal", "contacts", "enable", "own-addresses",
                    "send-test"}},
      {"phone", {"status", "connect", "search", "buy", "release", "outbound", "disconnect", "reset"}},
  };
  return table;
}

}  // namespace

CommandResult runApi(const Config& config, const std::string& area, const std::string& op,
                     const nlohmann::ordered_json& body) {
  if (!body.is_object()) return CommandResult::failure("the body must be a JSON object");
  auto it = operations().find(area);
  if (it == operations().end()) return CommandResult::failure("unsupported area " + area);
  if (std::find(it->second.begin(), it->second.end(), op) == it->second.end())
    return CommandResult::failure("unsupported " + area + " op " + op);
  if (area == "messages" && op == "open-settings") return CommandResult::failure(kNoFullDiskAccessSetting);
  const bool preview = !config.live || config.fakeStream.has_value();
  if (op == "reset" && area != "ai" && !preview) return CommandResult::failure("reset is preview-only");

  SpawnOptions options;
  options.argv = {config.cvBin, area, "api", op};
  if (preview) options.argv.push_back("--preview");
  options.path = guiPath();
  options.in = options.out = options.err = Stream::Pipe;
  RunResult run = runToEnd(options, body.dump());
  if (!run.started) {
    std::cerr << "couldn't start " << config.cvBin << ": " << run.error << "\n";
    return CommandResult::failure(kToolDidNotStart);
  }
  if (!run.inputError.empty()) return CommandResult::failure(run.inputError);

  std::vector<std::string> lines = splitLines(lossyUtf8(run.out));
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string_view start = trimWhitespace(*line);
    if (start.empty() || start.front() != '{') continue;
    try {
      return CommandResult::success(nlohmann::ordered_json::parse(*line));
    } catch (const nlohmann::json::exception& e) {
      return CommandResult::failure(e.what());
    }
  }
  std::vector<std::string> errLines = splitLines(lossyUtf8(run.err));
  std::string_view last = errLines.empty() ? "" : firstCodePoints(errLines.back(), 200);
  std::cerr << "cv " << area << " api " << op << " gave no answer: " << last << "\n";
  return CommandResult::failure("Zelk didn't answer. Try again.");
}

}  // namespace zelk
