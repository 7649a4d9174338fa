#include "updates/updater_state.h"

#include "app_handle.h"

namespace zelk::updates {

const char* channelName(Channel channel) { return channel == Channel::Beta ? "beta" : "stable"; }

std::optional<Channel> channelFromJson(const nlohmann::json& value) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = value.get_ptr<const std::string*>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = &value.begin().key();
  }
  if (name == nullptr) return std::nullopt;
  if (*name == "stable") return Channel::Stable;
  if (*name == "beta") return Channel::Beta;
  return std::nullopt;
}

const char* wireName(const Phase& phase) {
  switch (phase.tag()) {
    case Phase::Tag::Idle: return "idle";
    case Phase::Tag::Checking: return "checking";
    case Phase::Tag::UpToDate: return "uptodate";
    case Phase::Tag::Downloading: return "downloading";
    case Phase::Tag::Ready: return "ready";
    case Phase::Tag::Installing: return "installing";
    case Phase::Tag::Failed: return "failed";
  }
  return "idle";
}

std::string menuText(const Phase& phase, std::string_view version) {
  switch (phase.tag()) {
    case Phase::Tag::Idle:
    case Phase::Tag::UpToDate:
      return "Zelk " + std::string(version) + " \u00b7 up to date";
    case Phase::Tag::Checking:
      return "Checking for updates\u2026";
    case Phase::Tag::Downloading:
      return "Downloading update\u2026 " + std::to_string(phase.percent()) + "%";
    case Phase::Tag::Ready:
      return "Update " + phase.text() + " ready \u00b7 installs when Zelk is idle";
    case Phase::Tag::Installing:
      return "Installing update\u2026";
    case Phase::Tag::Failed:
      return "Update failed. Choose Check for updates to try again.";
  }
  return {};
}

void setPhase(App& app, Phase phase) { app.updaterState().phase.set(std::move(phase)); }

}  // namespace zelk::updates
