// Bodies of the webview commands of start-up and host control: app_info, daemon_status,
// hide_window, ui_report, open_url, open_logs, restart_zelk and uninstall_plan. Each reads its
// arguments before it acts.
#pragma once

#include <string>

#include "command.h"

namespace zelk::commands {

CommandResult appInfo(const CommandCall& call);
CommandResult daemonStatus(const CommandCall& call);
CommandResult hideWindow(const CommandCall& call);
CommandResult uiReport(const CommandCall& call);
CommandResult openUrl(const CommandCall& call);
CommandResult openLogs(const CommandCall& call);
// Joins the app's restart of the host, or starts it (App::hostRestart); answers once it has ended,
// from the restart's thread, so that no worker waits for the service manager.
void restartZelk(const CommandCall& call, Answer answer);
CommandResult uninstallPlan(const CommandCall& call);

// "UI[{screen}] {words of text joined by single spaces}\n".
std::string uiReportLine(const std::string& screen, const std::string& text);

}  // namespace zelk::commands
