// Real windows under a virtual X server: a page served from a page table calls commands through
// the page API, hears events, and runs under the content security policy.
#include "gtk/gtk_shell.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "app_handle.h"
#include "commands/command_dispatch.h"
#include "support/main_loop.h"
#include "support/test_pages.h"

namespace zelk {
namespace {

using nlohmann::json;
using testing::spinMainLoop;

const char* const kPolicy =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'";

const char* const kProbeHtml = R"(<!doctype html>
<html><head><title>probe</title>
<script>window.inlineRan = true;</script>
<script src="probe.js"></script>
</head><body></body></html>)";

// Reports what the page saw through the "report" command.
const char* const kProbeJs = R"JS(
const report = { violations: window.__violations };
(async () => {
  try {
    report.inlineRan = window.inlineRan === true;
    report.start = window.__TEST_START__;
    report.sync = await __ZELK__.invoke('echo', { text: 'hi' });
    try { report.fail = await __ZELK__.invoke('refuse'); } catch (e) { report.fail = e; }
    try { await __ZELK__.invoke('restart'); } catch (e) { report.unknown = e; }
    try { await __ZELK__.invoke('echo', { text: 5 }); } catch (e) { report.badArgs = e; }
    const order = [];
    await Promise.all([
      __ZELK__.invoke('slow').then((v) => order.push(v)),
      __ZELK__.invoke('fast').then((v) => { order.push(v); return __ZELK__.invoke('fast_seen'); }),
    ]);
    report.order = order;
    const response = await fetch('probe.html');
    report.csp = response.headers.get('Content-Security-Policy');
    report.missing = (await fetch('missing.js')).status;
    const stale = await __ZELK__.listen('ping', () => { report.stale = true; });
    stale();
    const ping = new Promise((resolve) => __ZELK__.listen('ping', resolve));
    await __ZELK__.invoke('emit_ping');
    report.ping = await ping;
    report.scripted = window.__scripted === true;
  } catch (e) {
    report.error = String(e);
  }
  await __ZELK__.invoke('report', report);
})();
)JS";

GtkWindow* toplevelTitled(const char* title) {
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), title) == 0) found = GTK_WINDOW(item->data);
  g_list_free(toplevels);
  return found;
}

bool prefersDark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

class GtkShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Software drawing on the virtual display.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }
};

TEST_F(GtkShellTest, PageCallsCommandsHearsEventsAndRunsUnderThePolicy) {
  testing::TestPages pages{{"probe.html", kProbeHtml}, {"probe.js", kProbeJs}};
  PageStore store(pages.files());
  GtkShell shell(store, kPolicy);
  App app(Config{}, shell);

  std::optional<json> report;
  std::thread emitter;
  std::promise<void> fastDone;
  std::shared_future<void> fastDoneFuture = fastDone.get_future().share();

  CommandTable table;
  table.add("echo", {false, [](const CommandCall& c) {
                       return CommandResult::success(json{{"text", args::text(c, "text")}, {"window", c.window}});
                     }});
  table.add("refuse", {false, [](const CommandCall&) { return CommandResult::failure("Zelk can't open that link."); }});
  table.add("slow", {true, [fastDoneFuture](const CommandCall&) {
                       if (fastDoneFuture.wait_for(testing::kPatience) != std::future_status::ready) {
                         return CommandResult::failure("stuck");
                       }
                       return CommandResult::success("slow");
                     }});
  table.add("fast", {true, [](const CommandCall&) { return CommandResult::success("fast"); }});
  // "slow" ends only once the page has seen the answer of "fast".
  table.add("fast_seen", {false, [&fastDone](const CommandCall&) {
                            fastDone.set_value();
                            return CommandResult::success();
                          }});
  table.add("emit_ping", {false, [&](const CommandCall& c) {
                            // From another thread, as the app's loops send their events.
                            emitter = std::thread([&shell, label = c.window] {
                              shell.evaluateScript(label, "window.__scripted = true;");
                              shell.emitTo(label, "ping", json{{"n", 1}, {"text", "caf\xC3\xA9 \"q\""}});
                            });
                            return CommandResult::success();
                          }});
  table.add("report", {false, [&](const CommandCall& c) {
                         report = c.args;
                         return CommandResult::success();
                       }});
  CommandDispatcher dispatcher(app, std::move(table), 2);
  shell.setDispatcher(&dispatcher);

  WindowSpec spec;
  spec.label = "probe";
  spec.page = "probe.html";
  spec.title = "Probe";
  spec.width = 400;
  spec.height = 300;
  spec.minWidth = 200;
  spec.minHeight = 150;
  spec.initScripts = {
      "window.__TEST_START__ = [typeof window.__ZELK__];",
      "window.__TEST_START__.push('second');",
      "window.__violations = [];"
      "document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.effectiveDirective));"};
  ASSERT_TRUE(shell.buildWindow(spec));
  EXPECT_FALSE(shell.buildWindow(spec)) << "one window per label";
  EXPECT_TRUE(shell.hasWindow("probe"));

  ASSERT_TRUE(spinMainLoop([&] { return report.has_value(); })) << "the page never reported";
  if (emitter.joinable()) emitter.join();

  const json& r = *report;
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_FALSE(r["inlineRan"].get<bool>()) << "an inline script ran despite the policy";
  EXPECT_EQ(r["violations"], json::array({"script-src-elem"})) << r.dump();
  EXPECT_EQ(r["start"], json::array({"object", "second"}));
  EXPECT_EQ(r["sync"], (json{{"text", "hi"}, {"window", "probe"}}));
  EXPECT_EQ(r["fail"], "Zelk can't open that link.");
  EXPECT_EQ(r["unknown"], "command restart not found");
  EXPECT_EQ(r["badArgs"], "invalid args `text` for command `echo`: invalid type: number, expected a string");
  EXPECT_EQ(r["order"], json::array({"fast", "slow"}));
  EXPECT_EQ(r["csp"], kPolicy);
  EXPECT_EQ(r["missing"], 404);
  EXPECT_FALSE(r.contains("stale")) << "an unlistened handler was called";
  EXPECT_EQ(r["scripted"], true);
  EXPECT_EQ(r["ping"], (json{{"event", "ping"}, {"payload", {{"n", 1}, {"text", "caf\xC3\xA9 \"q\""}}}}));
}

// An event sent with emitAllTaken counts as taken once every page has run its listeners (a page
// that heard it has told so by then), or once its window has gone; with no window, at once.
TEST_F(GtkShellTest, AnEventIsTakenOnceEveryPageHasRunItsListeners) {
  testing::TestPages pages{
      {"listen.html", "<!doctype html><title>listen</title><script src=\"listen.js\"></script>"},
      {"listen.js", "__ZELK__.listen('tick', (m) => { __ZELK__.invoke('heard', { n: m.payload.n }); })"
                    ".then(() => __ZELK__.invoke('ready'));"}};
  PageStore store(pages.files());
  GtkShell shell(store, kPolicy);
  App app(Config{}, shell);
  int ready = 0;
  std::vector<int> heard;
  CommandTable table;
  table.add("ready", {false, [&](const CommandCall&) {
                       ++ready;
                       return CommandResult::success();
                     }});
  table.add("heard", {false, [&](const CommandCall& c) {
                       heard.push_back(c.args.at("n").get<int>());
                       return CommandResult::success();
                     }});
  CommandDispatcher dispatcher(app, std::move(table));
  shell.setDispatcher(&dispatcher);
  ASSERT_TRUE(shell.buildWindow({"chat", "listen.html", "Listening chat", 300, 200, 0, 0, {}, std::nullopt, false}));
  ASSERT_TRUE(shell.buildWindow({"settings", "listen.html", "Listening settings", 300, 200, 0, 0, {}, std::nullopt, false}));
  ASSERT_TRUE(spinMainLoop([&] { return ready == 2; }));

  // From another thread, as a setup run's readers send.
  std::atomic<int> taken{0};
  std::vector<int> heardWhenTaken;
  std::thread([&] {
    shell.emitAllTaken("tick", json{{"n", 1}}, [&] {
      heardWhenTaken = heard;
      ++taken;
    });
  }).join();
  ASSERT_TRUE(spinMainLoop([&] { return taken == 1; }));
  EXPECT_EQ(heardWhenTaken, (std::vector<int>{1, 1}));

  // A window closed before its page had the event: taken all the same, once.
  shell.emitAllTaken("tick", json{{"n", 2}}, [&] { ++taken; });
  gtk_widget_destroy(GTK_WIDGET(toplevelTitled("Listening settings")));
  ASSERT_TRUE(spinMainLoop([&] { return taken == 2; }));
  gtk_widget_destroy(GTK_WIDGET(toplevelTitled("Listening chat")));

  shell.emitAllTaken("tick", json{{"n", 3}}, [&] { ++taken; });
  EXPECT_EQ(taken, 3);
  spinMainLoop([] { return false; }, std::chrono::milliseconds(200));  // room for a late second take
  EXPECT_EQ(taken, 3);
}

TEST_F(GtkShellTest, ClosingAWindowForgetsItWithoutEndingTheApp) {
  testing::TestPages pages{{"blank.html", "<!doctype html><title>blank</title>"}};
  PageStore store(pages.files());
  GtkShell shell(store, kPolicy);
  std::vector<int> exits;
  shell.setExitHandler([&](int code) { exits.push_back(code); });

  ASSERT_TRUE(shell.buildWindow({"main", "blank.html", "Closing", 300, 200, 0, 0, {}, std::nullopt, false}));
  ASSERT_TRUE(shell.buildWindow({"chat", "blank.html", "Staying", 300, 200, 0, 0, {}, "dark", true}));
  EXPECT_EQ(shell.windowLabels(), (std::vector<std::string>{"chat", "main"}));
  EXPECT_TRUE(shell.hideWindow("chat"));
  EXPECT_TRUE(shell.showWindow("chat"));
  EXPECT_TRUE(shell.setWindowTheme("chat", "light"));
  EXPECT_FALSE(shell.showWindow("settings"));
  EXPECT_FALSE(shell.emitTo("settings", "navigate", "status"));

  GtkWindow* closing = toplevelTitled("Closing");
  ASSERT_NE(closing, nullptr);
  gtk_window_close(closing);  // what the close button does
  EXPECT_TRUE(spinMainLoop([&] { return !shell.hasWindow("main"); }));

  EXPECT_EQ(shell.windowLabels(), std::vector<std::string>{"chat"});
  EXPECT_TRUE(exits.empty());
  // The label can be built again.
  EXPECT_TRUE(shell.buildWindow({"main", "blank.html", "Again", 300, 200, 0, 0, {}, std::nullopt, false}));

  // exit() from another thread reaches the handler on the main loop with its code.
  std::thread([&] { shell.exit(3); }).join();
  EXPECT_TRUE(spinMainLoop([&] { return !exits.empty(); }));
  EXPECT_EQ(exits, std::vector<int>{3});
}

TEST_F(GtkShellTest, PagesCannotLeaveTheBuiltInPages) {
  // Leaving would hand the page API to whatever page came next; the window stays on its page.
  testing::TestPages pages{
      {"nav.html", "<!doctype html><title>nav</title><script src=\"nav.js\"></script>"},
      {"nav.js", "location.href = 'about:blank';"
                 "setTimeout(() => window.__ZELK__.invoke('stayed'), 500);"}};
  PageStore store(pages.files());
  GtkShell shell(store, kPolicy);
  App app(Config{}, shell);
  std::vector<std::string> calls;
  CommandTable table;
  table.add("stayed", {false, [&](const CommandCall&) {
                         calls.push_back("stayed");
                         return CommandResult::success();
                       }});
  CommandDispatcher dispatcher(app, std::move(table));
  shell.setDispatcher(&dispatcher);
  ASSERT_TRUE(shell.buildWindow({"main", "nav.html", "Nav", 300, 200, 0, 0, {}, std::nullopt, false}));
  EXPECT_TRUE(spinMainLoop([&] { return !calls.empty(); })) << "the page was navigated away";
}

TEST_F(GtkShellTest, ThemeSizeAndCaptureModeReachTheWindow) {
  testing::TestPages pages{{"blank.html", "<!doctype html><title>blank</title>"}};
  PageStore store(pages.files());
  GtkShell shell(store, kPolicy);
  const bool systemDark = prefersDark();

  ASSERT_TRUE(shell.buildWindow({"settings", "blank.html", "Themed", 860, 640, 680, 460, {}, "dark", true}));
  GtkWindow* window = toplevelTitled("Themed");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(prefersDark());
  EXPECT_FALSE(gtk_window_get_focus_on_map(window));
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  EXPECT_EQ(width, 860);
  EXPECT_EQ(height, 640);

  EXPECT_TRUE(shell.setWindowTheme("settings", "light"));
  EXPECT_FALSE(prefersDark());
  EXPECT_TRUE(shell.setWindowTheme("settings", std::nullopt));
  EXPECT_EQ(prefersDark(), systemDark);

  ASSERT_TRUE(shell.buildWindow({"main", "blank.html", "Plain", 760, 600, 640, 520, {}, std::nullopt, false}));
  EXPECT_TRUE(gtk_window_get_focus_on_map(toplevelTitled("Plain")));
}

TEST_F(GtkShellTest, EveryWindowCarriesTheAppIcon) {
  testing::TestPages pages{{"blank.html", "<!doctype html><title>blank</title>"}};
  PageStore store(pages.files());
  GtkShell shell(store, kPolicy);
  ASSERT_TRUE(shell.buildWindow({"chat", "blank.html", "Iconic chat", 300, 200, 0, 0, {}, std::nullopt, false}));
  ASSERT_TRUE(shell.buildWindow({"settings", "blank.html", "Iconic settings", 300, 200, 0, 0, {}, "dark", false}));
  for (const char* title : {"Iconic chat", "Iconic settings"}) {
    SCOPED_TRACE(title);
    GtkWindow* window = toplevelTitled(title);
    ASSERT_NE(window, nullptr);
    GList* icons = gtk_window_get_icon_list(window);
    std::vector<int> sizes;
    GdkPixbuf* largest = nullptr;
    for (GList* item = icons; item; item = item->next) {
      GdkPixbuf* icon = GDK_PIXBUF(item->data);
      EXPECT_EQ(gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon));
      sizes.push_back(gdk_pixbuf_get_width(icon));
      if (!largest || gdk_pixbuf_get_width(icon) > gdk_pixbuf_get_width(largest)) largest = icon;
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128}));
    ASSERT_NE(largest, nullptr);
    // The face: a dark display with a light eye on it, nothing in the corner.
    const int size = gdk_pixbuf_get_width(largest);
    auto at = [&](double x, double y) {  // in the face's 36-unit square
      return gdk_pixbuf_read_pixels(largest) + int(y * size / 36) * gdk_pixbuf_get_rowstride(largest) +
             int(x * size / 36) * gdk_pixbuf_get_n_channels(largest);
    };
    EXPECT_LT(at(17.5, 26)[0], 60);   // the display below the eyes
    EXPECT_EQ(at(17.5, 26)[3], 255);
    EXPECT_GT(at(12.5, 13)[0], 200);  // the left eye
    EXPECT_EQ(at(1, 1)[3], 0);
    g_list_free(icons);
  }
}

TEST_F(GtkShellTest, WindowThatHidesOnCloseKeepsItsPage) {
  testing::TestPages pages{{"blank.html", "<!doctype html><title>blank</title>"}};
  PageStore store(pages.files());
  GtkShell shell(store, kPolicy);
  ASSERT_TRUE(shell.buildWindow({"chat", "blank.html", "Hiding", 300, 200, 0, 0, {}, std::nullopt, false}));
  EXPECT_TRUE(shell.hideOnClose("chat"));
  EXPECT_TRUE(shell.hideOnClose("chat")) << "asking twice is harmless";
  EXPECT_TRUE(shell.disableNativeDrop("chat"));
  EXPECT_EQ(shell.windowVisible("chat"), true);

  gtk_window_close(toplevelTitled("Hiding"));
  EXPECT_TRUE(spinMainLoop([&] { return shell.windowVisible("chat") == false; }));
  EXPECT_TRUE(shell.hasWindow("chat"));

  EXPECT_TRUE(shell.unminimizeWindow("chat"));
  EXPECT_TRUE(shell.showWindow("chat"));
  EXPECT_EQ(shell.windowVisible("chat"), true);
  EXPECT_TRUE(shell.windowFocused("chat").has_value());

  for (auto answer : {shell.windowVisible("settings"), shell.windowFocused("settings")}) EXPECT_FALSE(answer);
  EXPECT_FALSE(shell.hideOnClose("settings"));
  EXPECT_FALSE(shell.unminimizeWindow("settings"));
  EXPECT_FALSE(shell.evaluateScript("settings", "1"));
}

TEST_F(GtkShellTest, WindowRequestsFromOtherThreadsRunOnTheMainLoop) {
  testing::TestPages pages{{"blank.html", "<!doctype html><title>blank</title>"}};
  PageStore store(pages.files());
  GtkShell shell(store, kPolicy);
  std::atomic<bool> built{false}, shown{false}, ranOnMain{false};
  const std::thread::id mainThread = std::this_thread::get_id();
  std::thread worker([&] {
    built = shell.buildWindow({"settings", "blank.html", "Settings", 300, 200, 100, 100, {}, std::nullopt, false});
    shown = shell.showWindow("settings") && shell.hasWindow("settings");
    shell.runOnMain([&] { ranOnMain = std::this_thread::get_id() == mainThread; });
  });
  EXPECT_TRUE(spinMainLoop([&] { return ranOnMain.load(); }));
  worker.join();
  EXPECT_TRUE(built);
  EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace zelk
