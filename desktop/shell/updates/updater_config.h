// The values the updater is built with: the running version, the signer's minisign public key
// (the application values' key, which ZELK_UPDATE_PUBLIC_KEY replaces), the update site and the
// feed's build target. One process-wide value, built on first use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config.h"

namespace zelk::updates {

struct UpdaterConfig {
  std::string version;                // the running app's version
  std::optional<std::string> pubkey;  // base64 of the minisign public-key file's two lines
  std::string updatesRoot;            // https address ending in "/updates"
  std::string target = "darwin-aarch64";
  std::string website;                // named in the notice of a copy that can't update itself
  // Trust anchors added for the feed's TLS peer (a test's own certificate authority); the
  // system's store when none. Peer verification is never turned off.
  std::optional<std::filesystem::path> caFile;
};

UpdaterConfig builtInUpdaterConfig(const EnvReader& env);

// The process's configuration, built from its environment once.
const UpdaterConfig& updaterConfig();

}  // namespace zelk::updates
