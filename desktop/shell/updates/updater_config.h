// The values the updater is built with: the running version, the signer's minisign public key
// (the application values' key, which ZELK_UPDATE_PUBLIC_KEY replaces), the update site and the
// feed's build target. One process-wide value, built on first use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config.h"

namespace zelk::updates {

// The most the updater takes in of a feed (fetched or read from a file) and of an archive. A real
// feed is a few hundred bytes and a real archive some tens of MiB; anything past these is refused
// rather than held in memory.
inline constexpr uint64_t kMaxFeedBytes = uint64_t(1) << 20;
inline constexpr uint64_t kMaxArchiveBytes = uint64_t(1) << 30;

struct UpdaterConfig {
  std::string version;                // the running app's version
  std::optional<std::string> pubkey;  // base64 of the minisign public-key file's two lines
  std::string updatesRoot;            // https address ending in "/updates"
  std::string target = "darwin-aarch64";
  std::string website;                // named in the notice of a copy that can't update itself
  // Trust anchors added for the feed's TLS peer (a test's own certificate authority); the
  // system's store when none. Peer verification is never turned off.
  std::optional<std::filesystem::path> caFile;
  // The caps on what a check downloads (smaller ones let tests reach them quickly).
  uint64_t maxFeedBytes = kMaxFeedBytes;
  uint64_t maxArchiveBytes = kMaxArchiveBytes;
};

UpdaterConfig builtInUpdaterConfig(const EnvReader& env);

// The process's configuration, built from its environment once.
const UpdaterConfig& updaterConfig();

}  // namespace zelk::updates
