// Opening things for the user with the desktop's own handlers: a link, a folder or a file goes to
// `xdg-open`; revealing a file asks the file manager over the session bus (org.freedesktop.
// FileManager1 ShowItems, through `gdbus`) and opens the file's folder when that cannot be done.
// An opener hands its target to a program and ends, so it is given a short grace to fail: one
// that fails within it is reported, one still busy after it counts as having opened. Programs and
// the grace are injectable so that tests run fakes that record their arguments.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelk {

class Opener {
 public:
  static constexpr const char* kSystemOpener = "/usr/bin/xdg-open";
  static constexpr const char* kSystemBus = "/usr/bin/gdbus";
  static constexpr std::chrono::milliseconds kGrace{2000};

  // The programs that default-constructed instances run and the grace they watch them for (the
  // system's and kGrace, unless changed).
  static void setDefaultPrograms(std::string opener, std::string bus, std::chrono::milliseconds grace = kGrace);

  Opener();
  // The default programs, watched for `grace` (zero: started without waiting, for a caller that
  // has nobody to tell of a failure).
  explicit Opener(std::chrono::milliseconds grace);
  Opener(std::string opener, std::string bus, std::chrono::milliseconds grace = kGrace)
      : opener_(std::move(opener)), bus_(std::move(bus)), grace_(grace) {}

  // Starts the opener on `target`: the system's error text when it cannot be started, a sentence
  // naming `target` when it fails within the grace.
  std::optional<std::string> open(const std::string& target) const;

  // Starts a program that shows something itself (`what`, as "the network settings"), watched
  // like the opener.
  std::optional<std::string> run(const std::vector<std::string>& argv, const std::string& what) const;

  // Shows `path` selected in the file manager; when the bus call cannot start, or later fails,
  // opens the folder that holds it instead. Does not wait for the file manager; an error text
  // only when neither program can be started.
  std::optional<std::string> reveal(const std::filesystem::path& path) const;

  // "file://" and the absolute path with every byte but unreserved ones and "/" escaped.
  static std::string fileUri(const std::filesystem::path& path);

 private:
  std::string opener_, bus_;
  std::chrono::milliseconds grace_ = kGrace;
};

}  // namespace zelk
