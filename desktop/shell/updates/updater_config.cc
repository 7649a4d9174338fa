#include "updates/updater_config.h"

#include "app_values.h"

namespace zelk::updates {

UpdaterConfig builtInUpdaterConfig(const EnvReader& env) {
  UpdaterConfig config;
  config.version = app::kVersion;
  config.pubkey = app::updatePluginValues(env).publicKey;
  config.updatesRoot = "https://zelk.app/updates";
  config.website = "https://zelk.app";
  return config;
}

const UpdaterConfig& updaterConfig() {
  static const UpdaterConfig config = builtInUpdaterConfig(processEnvironment());
  return config;
}

}  // namespace zelk::updates
