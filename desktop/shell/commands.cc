// The table of every webview command; each entry's body lives with the part that owns it.
#include "command.h"

#include "app_commands.h"

namespace zelk {

CommandTable makeCommandTable() {
  CommandTable table;

  // Start-up, application values and host control.
  table.add("app_info", {false, commands::appInfo});
  table.add("daemon_status", {false, commands::daemonStatus});
  table.add("hide_window", {false, commands::hideWindow});
  table.add("ui_report", {false, commands::uiReport});
  table.add("open_url", {false, commands::openUrl});
  table.add("open_logs", {false, commands::openLogs});
  table.add("restart_zelk", {false, commands::restartZelk});
  table.add("uninstall_plan", {false, commands::uninstallPlan});

  return table;
}

}  // namespace zelk
