#include "updates/updater_config.h"

#include <cstdlib>

namespace zelk::updates {
namespace {

// The release signer's minisign public key (key id 93EB883ED861E8D6), as the base64 text of the
// key file's comment line and key line.
constexpr const char* kBuiltInPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTNFQjg4M0VEODYxRThENgpSV1RXNkdIWVBvanJr"
    "ODlvRWNrNmUrMmZnNFQwbk1tdnAvTFRYMFhnaGtIbDNKdTJicHhobGZJTgo=";

}  // namespace

UpdaterConfig builtInUpdaterConfig(const EnvReader& env) {
  UpdaterConfig config;
  config.version = kAppVersion;
  config.pubkey = kBuiltInPubkey;
  if (auto key = env("ZELK_UPDATE_PUBKEY"); key && !key->empty()) config.pubkey = *key;
  config.updatesRoot = "https://zelk.app/updates";
  config.website = "https://zelk.app";
  return config;
}

const UpdaterConfig& updaterConfig() {
  static const UpdaterConfig config = builtInUpdaterConfig([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
  return config;
}

}  // namespace zelk::updates
