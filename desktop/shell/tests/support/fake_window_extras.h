// WindowExtras that records what it was asked and answers visibility and focus as the test sets
// them; `requestClose` plays the user's close button against a FakeShell.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fake_shell.h"
#include "window_extras.h"

namespace zelk::testing {

struct EvaluatedScript {
  std::string label;
  std::string script;
};

// A bare window spec with only its label, for windows a test opens itself.
inline WindowSpec windowLabelled(const std::string& label) {
  WindowSpec spec;
  spec.label = label;
  return spec;
}

class FakeWindowExtras : public WindowExtras {
 public:
  explicit FakeWindowExtras(FakeShell& shell) : shell_(shell) {}

  bool unminimizeWindow(const std::string& label) override;
  bool hideOnClose(const std::string& label) override;
  bool disableNativeDrop(const std::string& label) override;
  bool evaluateScript(const std::string& label, const std::string& script) override;
  std::optional<bool> windowVisible(const std::string& label) override;
  std::optional<bool> windowFocused(const std::string& label) override;

  // The close button: hides a window whose close hides it, else destroys it.
  void requestClose(const std::string& label);

  std::map<std::string, bool> visible, focused;  // unset: the query fails
  std::vector<std::string> calls() const;       // "unminimize chat", "hideOnClose chat", "noDrop chat"
  std::vector<EvaluatedScript> scripts() const;

 private:
  FakeShell& shell_;
  mutable std::mutex lock_;
  std::set<std::string> hidesOnClose_;
  std::vector<std::string> calls_;
  std::vector<EvaluatedScript> scripts_;
};

}  // namespace zelk::testing
