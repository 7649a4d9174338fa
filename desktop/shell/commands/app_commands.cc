#include "commands/app_commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "app_handle.h"
#include "app_values.h"
#include "host/host.h"
#include "host/host_restart.h"
#include "platform/utf8_text.h"

namespace zelk::commands {
namespace {

CommandResult fromError(const std::optional<std::string>& error) {
  return error ? CommandResult::failure(*error) : CommandResult::success();
}

}  // namespace

CommandResult appInfo(const CommandCall& call) { return CommandResult::success(app::appInfo(call.app.config())); }

CommandResult daemonStatus(const CommandCall& call) {
  return CommandResult::success(probeDaemon(Config::daemonPort(call.app.config())));
}

CommandResult hideWindow(const CommandCall& call) {
  call.app.shell().hideWindow(call.window);  // a window that cannot hide simply stays
  return CommandResult::success();
}

std::string uiReportLine(const std::string& screen, const std::string& text) {
  std::string words;
  for (std::string_view word : splitWhitespace(text)) {
    if (!words.empty()) words += ' ';
    words += word;
  }
  return "UI[" + screen + "] " + words + "\n";
}

CommandResult uiReport(const CommandCall& call) {
  const std::string screen = args::text(call, "screen");
  const std::string text = args::text(call, "text");
  const char* flag = std::getenv("ZELK_UI_REPORT");
  if (flag && std::strcmp(flag, "1") == 0) {
    const std::string line = uiReportLine(screen, text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return CommandResult::success();
}

CommandResult openUrl(const CommandCall& call) { return fromError(zelk::openUrl(args::text(call, "url"))); }

CommandResult openLogs(const CommandCall& call) { return fromError(zelk::openLogs(call.app.config())); }

void restartZelk(const CommandCall& call, Answer answer) {
  auto answered = std::make_shared<Answer>(std::move(answer));
  try {
    call.app.hostRestart().request([answered](const HostOutcome& outcome) {
      (*answered)(outcome.ok ? CommandResult::success(outcome.text) : CommandResult::failure(outcome.text));
    });
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "Zelk couldn't be restarted: %s\n", error.what());
    (*answered)(CommandResult::failure(kRestartFailed));
  }
}

CommandResult uninstallPlan(const CommandCall& call) {
  return CommandResult::success(zelk::uninstallPlan(call.app.config()));
}

}  // namespace zelk::commands
