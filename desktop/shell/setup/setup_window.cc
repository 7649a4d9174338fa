#include "setup/setup_window.h"

#include "appearance/appearance.h"
#include "platform/utf8_text.h"
#include "window_extras.h"

namespace zelk {

WindowSpec mainWindowSpec(App& app, const std::optional<std::string>& page) {
  WindowSpec spec;
  spec.label = "main";
  spec.page = "index.html";
  spec.title = "Zelk";
  spec.width = 760;
  spec.height = 600;
  spec.minWidth = 640;
  spec.minHeight = 520;
  spec.initScripts = {"window.__ZELK_START__ = " + jsonString(page.value_or("welcome")) + ";",
                      appearance::initScript(app)};
  spec.theme = appearance::windowTheme(app);
  spec.capture = captureRequested();
  return spec;
}

void showMain(App& app, const std::optional<std::string>& page) {
  Shell& shell = app.shell();
  if (shell.hasWindow("main")) {
    shell.showWindow("main");
    shell.focusWindow("main");
    if (page) shell.emitAll("navigate", *page);
    return;
  }
  shell.buildWindow(mainWindowSpec(app, page));
}

}  // namespace zelk
