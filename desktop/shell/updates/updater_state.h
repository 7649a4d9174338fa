// The updater's in-memory state: where it stands (`Phase`), the verified update waiting to be
// installed (`Pending`), a channel change the host has not heard of yet, the time of the last
// feed check and the host's usage value. One `UpdaterState` is set as the app's part at
// start-up. Each field has its own lock, held only for the moment a value is read or replaced;
// no code holds two of them at once, so there is no lock order to keep.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk {
class App;
}

namespace zelk::updates {

enum class Channel { Stable, Beta };

// "stable" or "beta".
const char* channelName(Channel channel);
// Reads the JSON string "stable" or "beta", or a one-member object {"stable": null} /
// {"beta": null}; anything else (also "Beta") is none, which makes the enclosing record invalid.
std::optional<Channel> channelFromJson(const nlohmann::json& value);

class Phase {
 public:
  // The order is the tag.
  enum class Tag : uint8_t { Idle, Checking, UpToDate, Downloading, Ready, Installing, Failed };

  static Phase idle() { return Phase(Tag::Idle); }
  static Phase checking() { return Phase(Tag::Checking); }
  static Phase upToDate() { return Phase(Tag::UpToDate); }
  static Phase downloading(uint8_t percent) { return Phase(Tag::Downloading, percent); }
  static Phase ready(std::string version) { return Phase(Tag::Ready, 0, std::move(version)); }
  static Phase installing() { return Phase(Tag::Installing); }
  static Phase failed(std::string message) { return Phase(Tag::Failed, 0, std::move(message)); }

  Phase() = default;
  Tag tag() const { return tag_; }
  uint8_t percent() const { return percent_; }       // Downloading only
  const std::string& text() const { return text_; }  // Ready: the version; Failed: the message

  bool operator==(const Phase&) const = default;

 private:
  explicit Phase(Tag tag, uint8_t percent = 0, std::string text = {})
      : tag_(tag), percent_(percent), text_(std::move(text)) {}
  Tag tag_ = Tag::Idle;
  uint8_t percent_ = 0;
  std::string text_;
};

// The tray report's name of the phase: "idle", "checking", "uptodate", ...
const char* wireName(const Phase& phase);

// The update line of the menu-bar menu for `phase` in an app running `version`.
std::string menuText(const Phase& phase, std::string_view version);

// What the feed announced for this build: enough to download, verify and install it.
struct UpdateRecord {
  std::string version;         // as the feed gives it
  std::string currentVersion;  // the running app's version when it was found
  std::string target;          // "darwin-aarch64"
  std::string downloadUrl;     // https only
  std::string signature;       // base64 text of the minisign signature file
  std::optional<std::string> notes;
  std::optional<std::string> pubDate;
};

// The verified update waiting to be installed.
struct Pending {
  UpdateRecord update;
  std::vector<uint8_t> bytes;  // the gzip-compressed tar, its signature already checked
  std::optional<nlohmann::json> release;  // the new bundle's release.json
};

// A value behind its own lock. `with` runs `f` on the value while the lock is held: keep it short
// and never call anything that takes another updater lock from inside.
template <class T>
class Locked {
 public:
  T get() const {
    std::lock_guard<std::mutex> guard(lock_);
    return value_;
  }
  void set(T value) {
    T old;
    {
      std::lock_guard<std::mutex> guard(lock_);
      old = std::exchange(value_, std::move(value));
    }
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard<std::mutex> guard(lock_);
    return f(value_);
  }

 private:
  mutable std::mutex lock_;
  T value_{};
};

struct UpdaterState {
  Locked<Phase> phase;
  Locked<std::optional<Pending>> pending;
  Locked<std::optional<Channel>> setChannel;  // changed in the menu, not yet told to the host
  Locked<std::optional<std::string>> checked; // time of the last completed feed check
  Locked<std::optional<std::string>> usage;   // the host's usage value from its last tray reply

  // Takes the pending update out, leaving none.
  std::optional<Pending> takePending() {
    return pending.with([](std::optional<Pending>& p) { return std::exchange(p, std::nullopt); });
  }
};

// Replaces the phase of the app's `UpdaterState`.
void setPhase(App& app, Phase phase);

}  // namespace zelk::updates
