#include "fake_tray.h"

namespace zelk::testing {
namespace {

void index(const std::vector<MenuEntry>& menu, std::map<std::string, MenuEntry>& out) {
  for (const auto& entry : menu) {
    if (!entry.id.empty()) out[entry.id] = entry;
    index(entry.entries, out);
  }
}

}  // namespace

bool FakeTray::build(const TrayIconSpec& spec, const std::vector<MenuEntry>& menu,
                     std::function<void(const std::string& id)> onSelect) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back("build " + spec.id);
  if (failBuild) return false;
  built_ = true;
  spec_ = spec;
  menu_ = menu;
  index(menu, entries_);
  onSelect_ = std::move(onSelect);
  tooltip_ = spec.tooltip;
  return true;
}

bool FakeTray::hasIcon(const std::string& id) {
  std::lock_guard<std::mutex> guard(lock_);
  return built_ && id == spec_.id;
}

bool FakeTray::setImage(int image, bool templateImage) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back("image " + std::to_string(image) + (templateImage ? " template" : ""));
  if (!built_) return false;
  images_.push_back(image);
  return true;
}

bool FakeTray::setTooltip(const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back("tooltip " + text);
  if (!built_) return false;
  tooltip_ = text;
  return true;
}

bool FakeTray::setText(const std::string& id, const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back("text " + id + " " + text);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  it->second.text = text;
  return true;
}

bool FakeTray::setEnabled(const std::string& id, bool enabled) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back("enabled " + id + (enabled ? " 1" : " 0"));
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  it->second.enabled = enabled;
  return true;
}

bool FakeTray::setChecked(const std::string& id, bool checked) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back("checked " + id + (checked ? " 1" : " 0"));
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.kind != MenuEntry::Kind::Check) return false;
  it->second.checked = checked;
  return true;
}

std::optional<bool> FakeTray::checked(const std::string& id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.kind != MenuEntry::Kind::Check) return std::nullopt;
  return it->second.checked;
}

void FakeTray::choose(const std::string& id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.kind == MenuEntry::Kind::Check) it->second.checked = !it->second.checked;
    handler = onSelect_;
  }
  if (handler) handler(id);
}

TrayIconSpec FakeTray::spec() const {
  std::lock_guard<std::mutex> guard(lock_);
  return spec_;
}

std::vector<MenuEntry> FakeTray::menu() const {
  std::lock_guard<std::mutex> guard(lock_);
  return menu_;
}

std::optional<MenuEntry> FakeTray::entry(const std::string& id) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::string FakeTray::tooltip() const {
  std::lock_guard<std::mutex> guard(lock_);
  return tooltip_;
}

std::vector<int> FakeTray::images() const {
  std::lock_guard<std::mutex> guard(lock_);
  return images_;
}

std::vector<std::string> FakeTray::calls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

}  // namespace zelk::testing
