// Files the user hands to the agent, and files the agent's downloads saved. A page may read a file
// only when the user handed it over (the handed set), and open or reveal one only when a download
// of this run saved it (the written set). Paths are compared component by component, so a doubled
// or trailing "/" does not matter, but nothing else is resolved: a link or ".." is another path.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.h"

namespace zelk {
class App;
}

namespace zelk::files {

// One handed file: its canonical path, its last component ("file" when none) and its size (0 when
// the metadata cannot be read).
struct Handed {
  std::string path;
  std::string name;
  uint64_t size = 0;
  nlohmann::ordered_json toJson() const;  // keys in the order path, name, size
  bool operator==(const Handed&) const = default;
};

inline constexpr uint64_t kChunkLimit = 1048576;
inline constexpr uint64_t kDownloadLimit = 104857600;
inline constexpr const char* kNotHandedText = "Zelk can only read files you sent it.";
inline constexpr const char* kNotSavedText = "Zelk only opens files it saved.";
inline constexpr const char* kTooBigText = "That file is too big to save.";
inline constexpr const char* kNoDownloadText = "no such download";

// What the files need from the rest of the app. Each opener answers none or the error text.
struct Hooks {
  std::function<void(App&)> showChat;  // brings up the chat window
  std::function<std::optional<std::string>(const std::string& path)> open;
  std::function<std::optional<std::string>(const std::string& path)> reveal;  // shows it in its folder
};

// The comparison key of a path: components without empty and "." parts.
std::string pathKey(const std::string& path);

class Files {
 public:
  // Unset openers use the system's opener (opener.h).
  explicit Files(Hooks hooks = {});
  ~Files();
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  // Handed files.
  void record(const std::vector<Handed>& files);  // adds to the set and to the pending list
  std::vector<Handed> take();                     // the pending list, left empty
  void forget(const std::string& path);
  std::optional<std::string> allowed(const std::string& path);  // none, or the refusal text

  // Downloads into the Downloads folder of the home folder named by HOME (read at each call).
  std::optional<uint32_t> beginDownload(const std::string& name, uint64_t size, std::string* error);
  std::optional<std::string> appendDownload(uint32_t id, const std::string& base64);
  std::optional<std::string> finishDownload(uint32_t id, std::string* error);  // the saved path
  void abortDownload(uint32_t id);
  std::optional<std::string> written(const std::string& path);  // none, or the refusal text
  std::optional<std::string> openSaved(const std::string& path);
  std::optional<std::string> revealSaved(const std::string& path);

  const Hooks& hooks() const { return hooks_; }

 private:
  // One download in progress: where it goes, the temporary file beside it, and that file open.
  struct Download {
    std::filesystem::path finalPath, tempPath;
    int fd = -1;
    Download() = default;
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;
    ~Download();
  };
  Hooks hooks_;
  std::mutex handedLock_;
  std::set<std::string> handed_;
  std::mutex pendingLock_;
  std::vector<Handed> pending_;
  std::mutex downloadsLock_;
  std::map<uint32_t, std::unique_ptr<Download>> downloads_;
  std::mutex writtenLock_;
  std::set<std::string> written_;
  std::atomic<uint32_t> downloadId_{0};
};

// Records a hand-over of local paths: each is made canonical, and dropped when that fails, when it
// is not a regular file or when it came earlier in the same list. When any is left, the chat
// window is shown and told with `files-handed`.
void handed(App& app, const std::vector<std::string>& paths);

// The reads behind file_chunk and file_hash (no check of the handed set here): at most 1 MiB from
// `offset` as standard base64, and the SHA-256 digest as 64 lowercase hexadecimal digits. Only a
// regular file is read: what was swapped in for it since the hand-over is refused without waiting
// on it (openRegularFile). None and `error` set to the reason on failure.
std::optional<std::string> readChunk(const std::string& path, uint64_t offset, uint64_t length, std::string* error);
std::optional<std::string> sha256File(const std::string& path, std::string* error);

// Webview command bodies.
CommandResult takeCommand(const CommandCall& call);
CommandResult chunkCommand(const CommandCall& call);
CommandResult hashCommand(const CommandCall& call);
CommandResult forgetCommand(const CommandCall& call);

}  // namespace zelk::files
