#include "appearance/appearance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "menu_hooks.h"
#include "platform/file_io.h"
#include "window_extras.h"

namespace zelk::appearance {
namespace {

constexpr const char* kModePrefix = "appearance:mode:";

nlohmann::ordered_json toJson(const Appearance& value) {
  nlohmann::ordered_json out;
  out["theme"] = value.theme;
  out["mode"] = value.mode;
  return out;
}

std::optional<Appearance> parse(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  Appearance value;
  for (auto [key, field] : {std::pair{"theme", &value.theme}, std::pair{"mode", &value.mode}}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return value;
}

std::string broadcastScript(const Appearance& value) {
  return "(function(a){window.__ZELK_APPEARANCE__=a;if(window.ZelkTheme){ZelkTheme.apply(a);}else{"
         "var r=document.documentElement;r.dataset.theme=a.theme;r.dataset.mode=a.mode;}})(" +
         json(value) + ");";
}

}  // namespace

Appearance sanitize(Appearance value) {
  if (value.theme != "mono") value.theme = "mono";
  if (value.mode != "system" && value.mode != "light" && value.mode != "dark") value.mode = "system";
  return value;
}

std::optional<std::filesystem::path> path(App&) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home) / "Library" / "Application Support" / "com.tarnwick.zelk.desktop" /
         "appearance.json";
}

Appearance load(App& app) {
  auto file = path(app);
  if (!file) return sanitize({});
  auto text = readWholeFile(*file, kSmallFileMaxBytes);
  if (!text) return sanitize({});
  return sanitize(parse(*text).value_or(Appearance{}));
}

std::string json(const Appearance& value) {
  try {
    return toJson(value).dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

std::string initScript(App& app) { return "window.__ZELK_APPEARANCE__ = " + json(load(app)) + ";"; }

std::optional<std::string> themeForMode(const std::string& mode) {
  if (mode == "dark" || mode == "light") return mode;
  return std::nullopt;
}

std::optional<std::string> windowTheme(App& app) { return themeForMode(load(app).mode); }

Appearance set(App& app, Appearance value) {
  value = sanitize(value);

  if (auto file = path(app)) {
    std::error_code ignored;
    std::filesystem::create_directories(file->parent_path(), ignored);
    replaceFile(*file, toJson(value).dump(2) + "\n");
  }

  if (Items* items = app.appearanceItems()) {
    std::vector<std::string> ids = items->ids;
    std::string chosen = kModePrefix + value.mode;
    app.shell().runOnMain([&app, ids, chosen] {
      Tray* tray = findTray(app);
      if (tray == nullptr) return;
      for (const auto& id : ids) tray->setChecked(id, id == chosen);
    });
  }

  std::optional<std::string> theme = themeForMode(value.mode);
  std::string script = broadcastScript(value);
  WindowExtras* extras = app.windowExtras();
  for (const auto& label : app.shell().windowLabels()) {
    app.shell().setWindowTheme(label, theme);
    if (extras != nullptr) extras->evaluateScript(label, script);
  }
  return value;
}

Appearance appearanceSet(App& app, const std::optional<std::string>& theme,
                         const std::optional<std::string>& mode) {
  Appearance value = load(app);
  if (theme && *theme == "mono") value.theme = *theme;
  if (mode && (*mode == "system" || *mode == "light" || *mode == "dark")) value.mode = *mode;
  return set(app, value);
}

MenuEntry submenu(App& app) {
  Appearance saved = load(app);
  std::vector<MenuEntry> entries{MenuEntry::item("appearance-mode", "Mode", false)};
  Items items;
  for (auto [text, mode] : {std::pair{"System", "system"}, std::pair{"Light", "light"}, std::pair{"Dark", "dark"}}) {
    entries.push_back(MenuEntry::check(kModePrefix + std::string(mode), text, saved.mode == mode));
    items.ids.push_back(entries.back().id);
  }
  app.setAppearanceItems(std::make_shared<Items>(std::move(items)));
  return MenuEntry::submenu("Appearance", std::move(entries));
}

bool onMenu(App& app, const std::string& id) {
  const std::string prefix = "appearance:";
  if (id.rfind(prefix, 0) != 0) return false;
  std::string rest = id.substr(prefix.size());
  size_t colon = rest.find(':');
  if (colon == std::string::npos) return false;
  std::string key = rest.substr(0, colon), value = rest.substr(colon + 1);
  Appearance next = load(app);
  if (key == "mode") {
    next.mode = value;
  } else if (key == "theme") {
    next.theme = value;
  } else {
    return false;
  }
  set(app, next);
  return true;
}

}  // namespace zelk::appearance
