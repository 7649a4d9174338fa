#include "config.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "host_services.h"
#include "platform/file_io.h"
#include "platform/utf8_text.h"

// The host tool of a developer's checkout, used when neither ZELK_CV nor a payload folder names
// one. A build for another layout passes its own with -DZELK_DEV_CV="...".
#ifndef ZELK_DEV_CV
#define ZELK_DEV_CV "/usr/local/bin/cv"
#endif

namespace zelk {

std::atomic<bool> QUITTING{false};
std::atomic<uint32_t> RUN_ID{0};

namespace fs = std::filesystem;

namespace {

std::optional<std::string> readUtf8File(const fs::path& file) {
  auto text = readWholeFile(file, kSmallFileMaxBytes);
  if (!text || !isValidUtf8(*text)) return std::nullopt;
  return text;
}

// The folder above `p`; none for an empty path or a root, which have none.
std::optional<fs::path> parentOf(const fs::path& p) {
  if (p.empty() || !p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

std::optional<fs::path> payloadFolder(const std::optional<fs::path>& executable) {
  if (!executable) return std::nullopt;
  auto macos = parentOf(*executable);
  auto contents = macos ? parentOf(*macos) : std::nullopt;
  if (!contents) return std::nullopt;
  fs::path folder = *contents / "Resources/app";
  std::error_code ec;
  if (!fs::is_regular_file(folder / host::kPayloadMarker, ec)) return std::nullopt;
  return folder;
}

// A launch agent that does not point into an app bundle was installed from a checkout. A missing
// or unreadable file (or one that is not UTF-8) is no development install.
bool developmentInstall(const fs::path& agentFile) {
  auto text = readUtf8File(agentFile);
  return text && text->find(host::kBundledAgentMarker) == std::string::npos;
}

// Reads an unsigned 16-bit decimal: one leading "+" allowed, digits only, at most 65535.
std::optional<uint16_t> readPort(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

uint16_t Config::daemonPort(const Config& config) {
  auto text = readUtf8File(config.stateDir / host::kInstanceEnv);
  if (!text) return host::kDefaultPort;
  const std::string prefix = std::string(host::kPortKey) + "=";
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimWhitespace(line);
    if (line.size() >= prefix.size() && line.substr(0, prefix.size()) == prefix)
      return readPort(trimWhitespace(line.substr(prefix.size()))).value_or(host::kDefaultPort);
  }
  return host::kDefaultPort;
}

EnvReader processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value || !isValidUtf8(value)) return std::nullopt;
    return std::string(value);
  };
}

Config buildConfig(const EnvReader& env, const std::optional<fs::path>& executable) {
  Config config;
  const fs::path home = env("HOME").value_or("");

  config.bundle = payloadFolder(executable);

  if (auto cv = env("ZELK_CV")) config.cvBin = *cv;
  else if (config.bundle) config.cvBin = (*config.bundle / host::kBundledTool).string();
  else config.cvBin = ZELK_DEV_CV;

  const fs::path agentFile = host::launchAgentUnder(home, host::kAgentLabel);
  const bool development = developmentInstall(agentFile);
  const bool allow = env("ZELK_ALLOW_APPLY") == "1";
  const bool forcePreview = env("ZELK_PREVIEW") == "1";
  if (forcePreview) {
    config.previewReason = "ZELK_PREVIEW=1";
  } else if (!development) {
    if (!config.bundle && !allow) config.previewReason = "a development build (set ZELK_ALLOW_APPLY=1 to apply)";
  } else if (!allow) {
    config.previewReason = "this Mac account already runs a development Zelk (" + agentFile.string() +
                           "); install in another macOS user account";
  }
  config.live = !config.previewReason;

  config.fakeStream = env("ZELK_FAKE_STREAM");
  if (auto state = env("CV_STATE")) config.stateDir = *state;
  else config.stateDir = home / host::kDefaultDataFolder;
  config.screen = env("ZELK_SCREEN");
  return config;
}

}  // namespace zelk
