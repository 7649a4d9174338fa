// Opening things for the user with the desktop's own handlers: a link, a folder or a file goes to
// `xdg-open`, started without waiting; revealing a file asks the file manager over the session bus
// (org.freedesktop.FileManager1 ShowItems, through `gdbus`) and opens the file's folder when that
// cannot be done. Programs are injectable so that tests run fakes that record their arguments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zelk {

class Opener {
 public:
  static constexpr const char* kSystemOpener = "/usr/bin/xdg-open";
  static constexpr const char* kSystemBus = "/usr/bin/gdbus";

  // The programs that default-constructed instances run (the system's, unless changed).
  static void setDefaultPrograms(std::string opener, std::string bus);

  Opener();
  Opener(std::string opener, std::string bus) : opener_(std::move(opener)), bus_(std::move(bus)) {}

  // Starts the opener on `target`; the system's error text when it cannot be started. What the
  // opener then does is not learnt.
  std::optional<std::string> open(const std::string& target) const;

  // Shows `path` selected in the file manager; when the bus call cannot start, or later fails,
  // opens the folder that holds it instead. Does not wait for the file manager; an error text
  // only when neither program can be started.
  std::optional<std::string> reveal(const std::filesystem::path& path) const;

  // "file://" and the absolute path with every byte but unreserved ones and "/" escaped.
  static std::string fileUri(const std::filesystem::path& path);

 private:
  std::string opener_, bus_;
};

}  // namespace zelk
