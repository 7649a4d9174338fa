#include "platform/opener.h"

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/process.h"

namespace zelk {
namespace {

std::mutex openerLock;
struct Programs {
  std::string opener = Opener::kSystemOpener;
  std::string bus = Opener::kSystemBus;
  std::chrono::milliseconds grace = Opener::kGrace;
};
Programs& defaults() {
  static Programs programs;
  return programs;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// The opener's exit codes (xdg-open's) in words.
std::string failure(const std::string& program, const std::string& what, int status) {
  switch (status) {
    case 2:
      return "Couldn't open " + what + ": it doesn't exist.";
    case 3:
      return "Couldn't open " + what + ": no program on this computer opens it.";
    case -1:
      return "Couldn't open " + what + ": " + program + " was stopped.";
    default:
      return "Couldn't open " + what + ": " + program + " ended with status " + std::to_string(status) + ".";
  }
}

std::optional<std::string> watched(const std::vector<std::string>& argv, const std::string& what,
                                   std::chrono::milliseconds grace) {
  WatchedStart start = startWatched(argv, grace);
  if (!start.started) return start.error;
  if (!start.status || *start.status == 0) return std::nullopt;
  return failure(std::filesystem::path(argv[0]).filename().string(), what, *start.status);
}

}  // namespace

void Opener::setDefaultPrograms(std::string opener, std::string bus, std::chrono::milliseconds grace) {
  std::lock_guard<std::mutex> guard(openerLock);
  defaults().opener = std::move(opener);
  defaults().bus = std::move(bus);
  defaults().grace = grace;
}

Opener::Opener() {
  std::lock_guard<std::mutex> guard(openerLock);
  opener_ = defaults().opener;
  bus_ = defaults().bus;
  grace_ = defaults().grace;
}

Opener::Opener(std::chrono::milliseconds grace) : Opener() { grace_ = grace; }

std::optional<std::string> Opener::open(const std::string& target) const {
  return watched({opener_, target}, target, grace_);
}

std::optional<std::string> Opener::run(const std::vector<std::string>& argv, const std::string& what) const {
  if (argv.empty()) return "Couldn't open " + what + ".";
  return watched(argv, what, grace_);
}

std::string Opener::fileUri(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  const std::string text = (ec ? path : absolute).string();
  static const char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : text) {
    if (unreserved(c)) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(hex[c >> 4]);
      uri.push_back(hex[c & 15]);
    }
  }
  return uri;
}

std::optional<std::string> Opener::reveal(const std::filesystem::path& path) const {
  // The escaped URI holds no quote or backslash, so it sits safely in the bus call's text literal.
  std::string items = "['";
  items += fileUri(path);
  items += "']";
  const std::filesystem::path parent = path.parent_path();
  const std::string folder = parent.empty() ? std::string(".") : parent.string();
  std::string error;
  auto child = Child::spawn({{bus_, "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                              "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                              items, ""},
                             std::nullopt, Stream::Null, Stream::Null, Stream::Null},
                            &error);
  if (!child) return open(folder);
  auto call = std::make_shared<Child>(std::move(*child));
  auto finish = [call, opener = opener_, folder] {
    try {
      if (call->wait() != 0) startDetached({opener, folder});
    } catch (...) {
      // Nothing to tell: the caller has long had its answer.
    }
  };
  // Waits on its own thread so that a slow file manager never holds up the caller.
  try {
    std::thread(finish).detach();
  } catch (const std::system_error&) {
    finish();
  }
  return std::nullopt;
}

}  // namespace zelk
