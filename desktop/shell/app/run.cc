#include "app/run.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/built_in_pages.h"
#include "app/first_window.h"
#include "app/run_events.h"
#include "app_values.h"
#include "chat/bridge.h"
#include "chat/windows.h"
#include "commands/command_dispatch.h"
#include "commands/table.h"
#include "config.h"
#include "files/files.h"
#include "files/services.h"
#include "gtk/appindicator_tray.h"
#include "gtk/global_shortcut.h"
#include "gtk/gtk_shell.h"
#include "host/host.h"
#include "menubar/menu.h"
#include "menubar/status_loop.h"
#include "menubar/tray_report.h"
#include "platform/file_url.h"
#include "platform/stack_thread.h"
#include "platform/web_assets.h"
#include "setup/setup_window.h"
#include "updates/apply.h"
#include "updates/check.h"
#include "updates/post_update.h"
#include "updates/records.h"
#include "updates/updater_state.h"
#include "updates/verify.h"
#include "updates/watchdog.h"

namespace zelk {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kStartFailure = 101;

std::optional<std::filesystem::path> executablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

// Every end of the process that the app brings about or meets passes here. It ends with _Exit (the
// endless threads are never joined), which runs no destructor, so what the run keeps on disk goes
// first.
[[noreturn]] void endProcess(App& app, int status) {
  if (auto* tray = dynamic_cast<AppIndicatorTray*>(app.tray())) tray->removeIconFolder();
  std::fflush(nullptr);
  std::_Exit(status);
}

MenuBarHooks menuBarHooksFor(App& app) { return withUpdaterHooks(app, hostMenuBarHooks(app)); }

void registerChatShortcut(App& app) {
  std::string error;
  if (!bindGlobalShortcut(kChatShortcut, [&app] { chat::toggle(app); }, error))
    std::fprintf(stderr, "the chat shortcut %s isn't available: %s\n", "Alt+Cmd+G", error.c_str());
}

// Everything the GTK application's signal handlers need.
struct Running {
  App& app;
  bool background;
  std::optional<int> exitCode;
  GApplication* application = nullptr;
  // The run's own start activates the application once, before the main loop turns.
  bool activatedOnce = false;
};

void requestExit(Running& running, std::optional<int> code) {
  if (!exitAllowed(code, QUITTING.load())) return;
  // A second request before the loop has ended (a quick second Quit) must not drop the hold twice.
  if (running.exitCode) return;
  running.exitCode = code.value_or(0);
  g_application_release(running.application);
  g_application_quit(running.application);
}

// A desktop session ends its apps with SIGTERM, a terminal with SIGHUP or SIGINT: each ends the
// app as its Quit entry does, through the main loop.
gboolean onEndSignal(gpointer data) {
  quit(static_cast<Running*>(data)->app);
  return G_SOURCE_CONTINUE;
}

void onStartup(GApplication* application, gpointer data) {
  auto* running = static_cast<Running*>(data);
  // GTK has just named the class after the program, capitalised; the desktop entry names it as
  // it is. Set before any window exists.
  gdk_set_program_class(app::kDesktopName);
  // Held for the whole run: a menu-bar app lives on with no window open.
  g_application_hold(application);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(number, onEndSignal, running);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) {
        auto* running = static_cast<Running*>(data);
        // A thread that cannot be started stops the app; nothing may unwind through the loop.
        try {
          setupStep(running->app, running->background);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "error while running the Zelk app: %s\n", e.what());
          endProcess(running->app, kStartFailure);
        }
        return G_SOURCE_REMOVE;
      },
      running, nullptr);
}

// The URLs travel as the open request's hint too: a GFile drops the host of a file URL, and the
// host decides whether the URL names a local file.
void onOpen(GApplication*, GFile** files, gint count, gchar* hint, gpointer data) {
  auto* running = static_cast<Running*>(data);
  std::vector<std::string> urls;
  nlohmann::json given = nlohmann::json::parse(hint ? hint : "", nullptr, false);
  if (given.is_array() && given.size() == static_cast<size_t>(count) &&
      std::all_of(given.begin(), given.end(), [](const auto& url) { return url.is_string(); })) {
    for (const auto& url : given) urls.push_back(url.get<std::string>());
  } else {
    for (gint i = 0; i < count; ++i) {
      gchar* uri = g_file_get_uri(files[i]);
      if (uri) urls.emplace_back(uri);
      g_free(uri);
    }
  }
  filesOpened(running->app, urls);
}

// Asks the primary instance (this one or the one already running) to open `urls`.
void openUrls(GApplication* application, const std::vector<std::string>& urls) {
  std::vector<GFile*> files;
  for (const auto& url : urls) files.push_back(g_file_new_for_uri(url.c_str()));
  const std::string hint = nlohmann::json(urls).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  g_application_open(application, files.data(), static_cast<gint>(files.size()), hint.c_str());
  for (GFile* file : files) g_object_unref(file);
}

void onActivate(GApplication*, gpointer data) {
  auto* running = static_cast<Running*>(data);
  // This run's own start: the setup step opens its first window.
  if (!running->activatedOnce) {
    running->activatedOnce = true;
    return;
  }
  // A later start without files (a second launch, or the desktop activating the app): with no
  // panel showing the tray, the window is the only way back into the app.
  showMain(running->app, std::nullopt);
}

bool launchAgentExists() {
  std::error_code error;
  return std::filesystem::is_regular_file(launchAgent("com.corvane.host"), error);
}

// Builds the application context: the built-in pages, each checked to decompress.
bool makeContext(PageStore& pages, std::string& error) {
  PageStore store(builtInPages());
  for (const auto& file : builtInPages()) {
    if (!store.find(std::string("/") + file.name)) {
      error = std::string("the built-in page ") + file.name + " is damaged";
      return false;
    }
  }
  pages = std::move(store);
  return true;
}

}  // namespace

void setupStep(App& app, bool background) {
  if (!setupMenuBar(app, std::make_shared<AppIndicatorTray>(), menuBarHooksFor(app))) {
    std::fprintf(stderr, "error while running the Zelk app: the menu-bar icon couldn't be built\n");
    endProcess(app, kStartFailure);
  }
  // The menu's threads run for the life of the app.
  app.keepThread(startUpdateRefresher(app));
  app.keepThread(startUpdateChecks(app));
  const Config& config = app.config();
  if (config.bundle && config.live && !config.fakeStream) {
    app.keepThread(startTrayReports(app));
    updates::healthWatch(app);
  }
  updates::postUpdate(app);
  app.keepThread(startStatusLoop(app));
  registerChatShortcut(app);
  // Hand-overs from outside arrive as the application's open request (filesOpened).
  files::services::registerProvider(app);
  openFirstWindow(app, background);
}

void openFirstWindow(App& app, bool background) {
  FirstWindow first = firstWindow(app.config(), background, launchAgentExists());
  switch (first.kind) {
    case FirstWindow::Kind::None:
      break;
    case FirstWindow::Kind::Setup:
      showMain(app, first.page);
      break;
    case FirstWindow::Kind::Chat:
      chat::show(app);
      break;
    case FirstWindow::Kind::Settings:
      chat::showSettings(app, first.page);
      break;
  }
}

void filesOpened(App& app, const std::vector<std::string>& urls) { files::handed(app, localPaths(urls)); }

int run(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (auto status = updates::runVerifyUpdate(arguments, std::cout, std::cerr)) return *status;

  Config config = buildConfig(processEnvironment(), executablePath());
  bool background = false;
  for (const auto& argument : arguments) background = background || argument == "--background";

  PageStore pages({});
  GtkShell shell(pages, app::kContentSecurityPolicy);
  App app(config, shell);
  app.setUpdaterState(std::make_shared<updates::UpdaterState>());
  app.setBridge(std::make_shared<chat::Bridge>([] { return guiPath(); }));
  app.setFiles(std::make_shared<files::Files>(files::Hooks{[](App& a) { chat::show(a); }, {}, {}}));
  app.setHostRestart(menuHostRestart(app));
  // The shell answers the window requests beyond Shell too; it outlives the app's parts.
  app.setWindowExtras(std::shared_ptr<WindowExtras>(std::shared_ptr<void>(), &shell));
  CommandDispatcher dispatcher(app, makeCommandTable());
  shell.setDispatcher(&dispatcher);

  std::string error;
  if (!runOnThreadWithStack(kContextStackBytes, [&](std::string& failure) { return makeContext(pages, failure); },
                            error)) {
    std::fprintf(stderr, "couldn't create the Zelk application context: %s\n", error.c_str());
    return kStartFailure;
  }

  g_set_prgname(app::kDesktopName);
  GtkApplication* gtkApplication = gtk_application_new(app::kBundleIdentifier, G_APPLICATION_HANDLES_OPEN);
  GApplication* application = G_APPLICATION(gtkApplication);
  Running running{app, background, std::nullopt, application};
  shell.setExitHandler([&running](int code) { requestExit(running, code); });
  g_signal_connect(application, "startup", G_CALLBACK(onStartup), &running);
  g_signal_connect(application, "open", G_CALLBACK(onOpen), &running);
  g_signal_connect(application, "activate", G_CALLBACK(onActivate), &running);

  GError* registerError = nullptr;
  if (!g_application_register(application, nullptr, &registerError)) {
    std::fprintf(stderr, "error while building the Zelk app: %s\n", registerError ? registerError->message : "");
    g_clear_error(&registerError);
    g_object_unref(gtkApplication);
    return kStartFailure;
  }

  // Only URLs reach the application as files; every other argument has been read above.
  std::vector<std::string> urls = urlArguments(arguments);
  if (g_application_get_is_remote(application)) {
    // Another instance runs: hand it the URLs, or have it show the window a start opens, and end.
    if (!urls.empty())
      openUrls(application, urls);
    else if (defaultWindow(config, background, launchAgentExists()).kind != FirstWindow::Kind::None)
      g_application_activate(application);
    if (GDBusConnection* bus = g_application_get_dbus_connection(application))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    // Not released: finalising a registered application that never ran its loop only warns, and
    // the process ends here.
    return 0;
  }
  if (!urls.empty()) {
    // Handed over once the setup step (queued at start-up) has run.
    struct Pending {
      GApplication* application;
      std::vector<std::string> urls;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) {
          auto* pending = static_cast<Pending*>(data);
          openUrls(pending->application, pending->urls);
          return G_SOURCE_REMOVE;
        },
        new Pending{application, std::move(urls)}, [](gpointer data) { delete static_cast<Pending*>(data); });
  }
  int status = g_application_run(application, 1, argv);
  // The app's own exit: the endless threads are never joined, so the process ends here.
  if (running.exitCode) endProcess(app, *running.exitCode);
  g_object_unref(gtkApplication);
  return status;
}

}  // namespace zelk
