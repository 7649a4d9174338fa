#include "app_values.h"

// The key updates are signed with; a build for another signer passes its own with
// -DZELK_UPDATE_PUBLIC_KEY="...".
#ifndef ZELK_UPDATE_PUBLIC_KEY
#define ZELK_UPDATE_PUBLIC_KEY                                                                   \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNkE5RDdEOEZENkMxNzhFRgpSV1R2ZU1IV2ozMm" \
  "RhcGNKMDYvYXpVWC8rNTNjV1dHVmRUdEtQN1pNNzFlcUgzbTh6TENFNnpqawo="
#endif

namespace zelk::app {

UpdatePluginValues updatePluginValues(const EnvReader& env) {
  UpdatePluginValues values;
  auto key = env("ZELK_UPDATE_PUBLIC_KEY");
  values.publicKey = key && !key->empty() ? *key : ZELK_UPDATE_PUBLIC_KEY;
  return values;
}

nlohmann::ordered_json appInfo(const Config& config) {
  nlohmann::ordered_json info;
  info["mode"] = config.live ? "apply" : "dry-run";
  info["fake"] = config.fakeStream.has_value();
  info["version"] = kVersion;
  info["bundled"] = config.bundle.has_value();
  info["previewReason"] = config.previewReason ? nlohmann::ordered_json(*config.previewReason) : nullptr;
  return info;
}

}  // namespace zelk::app
