// The table of every webview command; each entry's body lives with the part that owns it.
#include "command.h"

#include "app_commands.h"
#include "app.h"
#include "host_api.h"
#include "pairing.h"
#include "setup_driver.h"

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
  // Setup, host API runs and pairing.
  table.add("setup_run", {false, [](const CommandCall& c) {
              return setupRun(c.app, args::textList(c, "args"), args::optionalTextList(c, "keys"));
            }});
  for (const char* area : {"phone", "messages", "keys", "ai"}) {
    table.add(std::string(area) + "_api", {true, [area](const CommandCall& c) {
                return runApi(c.app.config(), area, args::text(c, "op"), args::any(c, "body"));
              }});
  }
  table.add("pair_code", {false, [](const CommandCall& c) { return pairCode(c.app.config(), args::text(c, "url")); }});
  table.add("qr_svg", {false, [](const CommandCall& c) { return qrSvg(args::text(c, "text")); }});

  return table;
}

}  // namespace zelk
