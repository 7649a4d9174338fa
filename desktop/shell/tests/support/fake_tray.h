// A Tray that records what it was asked and keeps the menu's state, so tests can read the entries'
// texts and marks and choose entries as the user would.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tray.h"

namespace zelk::testing {

class FakeTray : public Tray {
 public:
  bool build(const TrayIconSpec& spec, const std::vector<MenuEntry>& menu,
             std::function<void(const std::string& id)> onSelect) override;
  bool hasIcon(const std::string& id) override;
  bool setImage(int image, bool templateImage) override;
  bool setTooltip(const std::string& text) override;
  bool setText(const std::string& id, const std::string& text) override;
  bool setEnabled(const std::string& id, bool enabled) override;
  bool setChecked(const std::string& id, bool checked) override;
  std::optional<bool> checked(const std::string& id) override;

  // Chooses the entry as a click would: a check item's mark toggles first, then the handler runs.
  void choose(const std::string& id);

  bool failBuild = false;

  TrayIconSpec spec() const;
  std::vector<MenuEntry> menu() const;  // as built
  std::optional<MenuEntry> entry(const std::string& id) const;  // as it stands now
  std::string tooltip() const;
  std::vector<int> images() const;  // every image set after the build
  std::vector<std::string> calls() const;  // "text status ● Zelk is running", "checked upd-beta 0", ...

 private:
  mutable std::mutex lock_;
  bool built_ = false;
  TrayIconSpec spec_;
  std::vector<MenuEntry> menu_;
  std::map<std::string, MenuEntry> entries_;
  std::function<void(const std::string&)> onSelect_;
  std::string tooltip_;
  std::vector<int> images_;
  std::vector<std::string> calls_;
};

}  // namespace zelk::testing
