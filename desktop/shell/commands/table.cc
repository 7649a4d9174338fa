#include "commands/table.h"

#include "app_handle.h"
#include "appearance/appearance.h"
#include "chat/bridge.h"
#include "chat/windows.h"
#include "commands/app_commands.h"
#include "files/downloads.h"
#include "files/files.h"
#include "host/pairing.h"
#include "setup/host_api.h"
#include "setup/setup_driver.h"

namespace zelk {
namespace {

nlohmann::ordered_json appearanceJson(const appearance::Appearance& value) {
  return nlohmann::ordered_json{{"theme", value.theme}, {"mode", value.mode}};
}

}  // namespace

CommandTable makeCommandTable() {
  CommandTable table;

  // Start-up, application values and host control.
  table.add("app_info", {false, commands::appInfo});
  table.add("daemon_status", {false, commands::daemonStatus});
  table.add("hide_window", {false, commands::hideWindow});
  table.add("ui_report", {false, commands::uiReport});
  // The opener is watched for its grace before the page hears whether it failed; that wait must
  // never hold the main loop, so every command that opens something runs as a task. The restart
  // waits for the service manager to stop the host, up to its stop time-out: it answers later,
  // from the restart's own thread, and holds neither the main loop nor a worker.
  table.add("open_url", {true, commands::openUrl});
  table.add("open_logs", {true, commands::openLogs});
  table.add("restart_zelk", Command(commands::restartZelk));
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
  // Chat and settings windows: the bridge relay, handed files, downloads and saved files.
  table.add("chat_connect", {false, chat::connectCommand});
  table.add("chat_send", Command(chat::sendCommand));
  table.add("files_take", {false, files::takeCommand});
  table.add("file_hash", {true, files::hashCommand});
  table.add("file_chunk", {true, files::chunkCommand});
  table.add("file_forget", {false, files::forgetCommand});
  table.add("download_begin", {false, files::downloadBeginCommand});
  table.add("download_append", {false, files::downloadAppendCommand});
  table.add("download_finish", {false, files::downloadFinishCommand});
  table.add("download_abort", {false, files::downloadAbortCommand});
  table.add("path_open", {true, files::pathOpenCommand});
  table.add("path_reveal", {true, files::pathRevealCommand});

  // Chat and settings windows, appearance.
  table.add("open_settings", {false, [](const CommandCall& c) {
                                chat::showSettings(c.app, std::nullopt);
                                return CommandResult::success();
                              }});
  table.add("appearance_get", {false, [](const CommandCall& c) {
                                 return CommandResult::success(appearanceJson(appearance::load(c.app)));
                               }});
  table.add("appearance_set", {false, [](const CommandCall& c) {
                                 auto theme = args::optionalText(c, "theme");
                                 auto mode = args::optionalText(c, "mode");
                                 return CommandResult::success(
                                     appearanceJson(appearance::appearanceSet(c.app, theme, mode)));
                               }});

  return table;
}

}  // namespace zelk
