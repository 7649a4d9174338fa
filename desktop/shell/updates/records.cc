#include "updates/records.h"

#include <mutex>
#include <set>

#include "platform/file_io.h"

namespace zelk::updates {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

void makeDataDir(const fs::path& dataDir) {
  std::error_code ignored;
  fs::create_directories(dataDir, ignored);
}

std::string pretty(const ordered_json& value) {
  // Invalid UTF-8 (a path the system printed with stray bytes) becomes U+FFFD.
  return value.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// The values of a record's fields, in key order, from an object (unknown keys skipped) or from an
// array listing them in that order; none when `value` is neither or the array is too long.
std::optional<std::vector<const json*>> fieldsOf(const json& value,
                                                 const std::vector<const char*>& names) {
  std::vector<const json*> found(names.size(), nullptr);
  if (value.is_object()) {
    for (size_t i = 0; i < names.size(); i++) {
      auto it = value.find(names[i]);
      if (it != value.end()) found[i] = &*it;
    }
    return found;
  }
  if (value.is_array()) {
    if (value.size() > names.size()) return std::nullopt;
    for (size_t i = 0; i < value.size(); i++) found[i] = &value[i];
    return found;
  }
  return std::nullopt;
}

// A required text: false when missing or not a string.
bool requiredText(const json* value, std::string& out) {
  if (value == nullptr || !value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// An optional text: missing or null is none; false for another type.
bool optionalText(const json* value, std::optional<std::string>& out) {
  out.reset();
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

std::optional<Settings> readSettings(const json& value) {
  auto fields = fieldsOf(value, {"channel", "lastVersion"});
  if (!fields) return std::nullopt;
  Settings settings;
  if (const json* channel = (*fields)[0]) {
    auto read = channelFromJson(*channel);
    if (!read) return std::nullopt;
    settings.channel = *read;
  }
  if (!optionalText((*fields)[1], settings.lastVersion)) return std::nullopt;
  return settings;
}

std::optional<PendingApply> readPendingApply(const json& value) {
  auto fields = fieldsOf(value, {"from", "to", "backup", "app", "at"});
  if (!fields) return std::nullopt;
  PendingApply p;
  if (!requiredText((*fields)[0], p.from) || !requiredText((*fields)[1], p.to) ||
      !requiredText((*fields)[2], p.backup) || !requiredText((*fields)[3], p.app) ||
      !requiredText((*fields)[4], p.at)) {
    return std::nullopt;
  }
  return p;
}

std::optional<TrayEvent> readTrayEvent(const json& value) {
  auto fields = fieldsOf(value, {"kind", "from", "to", "detail"});
  if (!fields) return std::nullopt;
  TrayEvent e;
  if (!requiredText((*fields)[0], e.kind) || !requiredText((*fields)[1], e.from) ||
      !requiredText((*fields)[2], e.to) || !requiredText((*fields)[3], e.detail)) {
    return std::nullopt;
  }
  return e;
}

std::optional<AppUpdateFile> readAppUpdate(const json& value) {
  auto fields = fieldsOf(value, {"pending", "events"});
  if (!fields) return std::nullopt;
  AppUpdateFile file;
  if (const json* pending = (*fields)[0]; pending != nullptr && !pending->is_null()) {
    file.pending = readPendingApply(*pending);
    if (!file.pending) return std::nullopt;
  }
  if (const json* events = (*fields)[1]) {
    if (!events->is_array()) return std::nullopt;
    for (const json& item : *events) {
      auto event = readTrayEvent(item);
      if (!event) return std::nullopt;
      file.events.push_back(std::move(*event));
    }
  }
  return file;
}

std::optional<json> readRecordFile(const fs::path& path) {
  auto text = readWholeFile(path, kSmallFileMaxBytes);
  if (!text) return std::nullopt;
  return parseJson(*text, true);
}

ordered_json settingsJson(const Settings& settings) {
  ordered_json out = ordered_json::object();
  out["channel"] = channelName(settings.channel);
  out["lastVersion"] = settings.lastVersion ? ordered_json(*settings.lastVersion) : ordered_json();
  return out;
}

ordered_json appUpdateJson(const AppUpdateFile& file) {
  ordered_json out = ordered_json::object();
  if (file.pending) {
    const PendingApply& p = *file.pending;
    ordered_json pending = ordered_json::object();
    pending["from"] = p.from;
    pending["to"] = p.to;
    pending["backup"] = p.backup;
    pending["app"] = p.app;
    pending["at"] = p.at;
    out["pending"] = std::move(pending);
  } else {
    out["pending"] = nullptr;
  }
  ordered_json events = ordered_json::array();
  for (const TrayEvent& e : file.events) {
    ordered_json event = ordered_json::object();
    event["kind"] = e.kind;
    event["from"] = e.from;
    event["to"] = e.to;
    event["detail"] = e.detail;
    events.push_back(std::move(event));
  }
  out["events"] = std::move(events);
  return out;
}

std::mutex& settingsLock() {
  static std::mutex lock;
  return lock;
}

std::mutex& appUpdateLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::optional<json> parseJson(const std::string& text, bool rejectDuplicateKeys, std::string* error) {
  // A byte-order mark is not white space.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
    if (error) *error = "parse error at line 1, column 1: unexpected byte-order mark";
    return std::nullopt;
  }
  std::optional<std::string> duplicate;
  std::vector<std::set<std::string>> open;
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    if (!rejectDuplicateKeys) return true;
    switch (event) {
      case json::parse_event_t::object_start: open.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open.empty() && parsed.is_string() && !open.back().insert(parsed.get<std::string>()).second &&
            !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    return true;
  };
  json value;
  try {
    value = json::parse(text, watch);
  } catch (const json::exception& e) {
    if (error) {
      // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
      std::string what = e.what();
      size_t tag = what.find("] ");
      *error = tag == std::string::npos ? what : what.substr(tag + 2);
    }
    return std::nullopt;
  }
  if (duplicate) {
    if (error) *error = "duplicate key \"" + *duplicate + "\"";
    return std::nullopt;
  }
  return value;
}

std::string settingsText(const Settings& settings) { return pretty(settingsJson(settings)); }
std::string appUpdateText(const AppUpdateFile& file) { return pretty(appUpdateJson(file)); }

Settings loadSettings(const fs::path& dataDir) {
  auto value = readRecordFile(dataDir / kSettingsFile);
  if (!value) return {};
  return readSettings(*value).value_or(Settings{});
}

void saveSettings(const fs::path& dataDir, const Settings& settings) {
  makeDataDir(dataDir);
  writeWholeFile(dataDir / kSettingsFile, settingsText(settings));
}

AppUpdateFile loadAppUpdate(const fs::path& dataDir) {
  auto value = readRecordFile(dataDir / kAppUpdateFile);
  if (!value) return {};
  return readAppUpdate(*value).value_or(AppUpdateFile{});
}

void saveAppUpdate(const fs::path& dataDir, const AppUpdateFile& file) {
  makeDataDir(dataDir);
  fs::path target = dataDir / kAppUpdateFile;
  fs::path temp = dataDir / (std::string(kAppUpdateFile) + ".tmp");
  if (!writeWholeFile(temp, appUpdateText(file))) return;
  std::error_code ignored;
  fs::rename(temp, target, ignored);
}

void changeSettings(const fs::path& dataDir, const std::function<void(Settings&)>& change) {
  std::lock_guard<std::mutex> guard(settingsLock());
  Settings settings = loadSettings(dataDir);
  change(settings);
  saveSettings(dataDir, settings);
}

void changeAppUpdate(const fs::path& dataDir, const std::function<void(AppUpdateFile&)>& change) {
  std::lock_guard<std::mutex> guard(appUpdateLock());
  AppUpdateFile file = loadAppUpdate(dataDir);
  change(file);
  saveAppUpdate(dataDir, file);
}

std::optional<json> releaseOf(const fs::path& app) {
  auto text = readWholeFile(app / "Contents" / "Resources" / "app" / "release.json", kSmallFileMaxBytes);
  if (!text) return std::nullopt;
  return parseJson(*text, false);
}

std::optional<std::string> downloadToken(const fs::path& bundleJson) {
  auto text = readWholeFile(bundleJson, kSmallFileMaxBytes);
  if (!text) return std::nullopt;
  auto value = parseJson(*text, false);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("downloadToken");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<TrayReply> readTrayReply(const json& body) {
  auto fields = fieldsOf(body, {"checkNow", "apply", "channel", "mode", "waitingOn", "usage"});
  if (!fields) return std::nullopt;
  const auto& f = *fields;
  TrayReply reply;
  if (f[0] != nullptr) {
    if (!f[0]->is_boolean()) return std::nullopt;
    reply.checkNow = f[0]->get<bool>();
  }
  if (!optionalText(f[1], reply.apply)) return std::nullopt;
  if (f[2] != nullptr && !f[2]->is_null()) {
    reply.channel = channelFromJson(*f[2]);
    if (!reply.channel) return std::nullopt;
  }
  if (!optionalText(f[3], reply.mode)) return std::nullopt;
  if (f[4] != nullptr) {
    if (!f[4]->is_array()) return std::nullopt;
    for (const json& item : *f[4]) {
      if (!item.is_string()) return std::nullopt;
      reply.waitingOn.push_back(item.get<std::string>());
    }
  }
  if (!optionalText(f[5], reply.usage)) return std::nullopt;
  return reply;
}

}  // namespace zelk::updates
