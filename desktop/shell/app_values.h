// The values the app is built with: product name, version, bundle identifier, the pages' content
// security policy and the update plug-in's settings; and AppInfo, what `app_info` tells a page.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "config.h"

namespace zelk::app {

inline constexpr const char* kProductName = "Zelk";
inline constexpr const char* kVersion = "0.1.34";
// The app's configuration folder is ~/Library/Application Support/<kBundleIdentifier>.
inline constexpr const char* kBundleIdentifier = "com.tarnwick.zelk.desktop";
// The name the desktop knows the app by: its windows' class, its desktop entry and its icon.
inline constexpr const char* kDesktopName = "zelk-desktop";
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'";

// The update feed's path on the vendor's update site.
inline constexpr const char* kUpdateFeedPath = "/updates/darwin-aarch64/latest.json";

struct UpdatePluginValues {
  // The signer's minisign public key: base64 of the key file's comment line and key line.
  std::string publicKey;
  // The signature's trusted comment must name the version it signs.
  bool requireSignedVersion = true;
};

// The signer's key belongs to whoever signs the updates, so it is a setting: ZELK_UPDATE_PUBLIC_KEY
// when set and not empty, else the key this build was made with.
UpdatePluginValues updatePluginValues(const EnvReader& env);

// {"mode", "fake", "version", "bundled", "previewReason"}, keys in that order.
nlohmann::ordered_json appInfo(const Config& config);

}  // namespace zelk::app
